// Times the per-file work of a scan: file class and path filter per path, and read_exif per picture
// (files made here: a JPEG with a 4 KiB EXIF block followed by 1 MiB of image data).
//   build/bin/bench_indexing_metadata [FILES]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "indexer/exif.h"
#include "base/file_class.h"
#include "indexer/path_filter.h"

using namespace kolvanet;
using Clock = std::chrono::steady_clock;

namespace {

// High byte first, as JPEG segment lengths are stored; the TIFF block below uses the opposite
// order.
std::string be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// A little-endian TIFF block: IFD0 with Model and an Exif pointer, the Exif IFD with the date.
std::string tiff_block() {
  auto le16 = [](unsigned v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
  auto le32 = [&](unsigned v) { return le16(v & 0xFFFF) + le16(v >> 16); };
  std::string model = std::string("Bench Camera") + '\0', date = std::string("2020:01:02 03:04:05") + '\0';
  // Offsets count from the start of the block. exif_at is 8 bytes of header, 2 of entry count, 24
  // for two entries and 4 for the next-IFD link, so 38; model_at is 38 + 2 + 12 + 4 = 56. Adding
  // an entry shifts them.
  unsigned exif_at = 8 + 2 + 24 + 4, model_at = exif_at + 2 + 12 + 4, date_at = model_at + 14;
  std::string t = std::string("II*\0", 4) + le32(8) + le16(2);
  // The text is longer than an entry's four-byte value field, so the entry holds its offset
  // instead.
  t += le16(0x0110) + le16(2) + le32(model.size()) + le32(model_at);
  t += le16(0x8769) + le16(4) + le32(1) + le32(exif_at) + le32(0);
  t += le16(1) + le16(0x9003) + le16(2) + le32(date.size()) + le32(date_at) + le32(0);
  t += model + date;
  // Zero padding brings the block to 4 KiB whatever the texts take.
  t.resize(4096, '\0');
  return t;
}

// Mean wall time of one call, with the loop's own cost included.
template <typename F>
double ns_per(size_t n, F f) {
  auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) f(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500;
  std::vector<std::filesystem::path> paths;
  const char* names[] = {"IMG_0001.JPG", "report.docx", "clip.mp4", "notes", "archive.tar.gz"};
  const char* dirs[] = {"/media/u/E/DCIM/100CANON", "/media/u/E/src/node_modules/pkg", "/media/u/E/Photos/2020/Trip"};
  // 3 and 5 share no factor, so all 15 pairs of folder and name occur equally often. The paths are
  // built ahead to keep that cost out of the timings.
  for (size_t i = 0; i < 300000; ++i) paths.push_back(std::filesystem::path(dirs[i % 3]) / names[i % 5]);
  size_t sink = 0;
  double classify = ns_per(paths.size(), [&](size_t i) { sink += classify_file_type(paths[i])[0]; });
  double skipped = ns_per(paths.size(), [&](size_t i) { sink += is_skipped_path(paths[i], "/media/u/E", false); });

  std::string tmpl = (std::filesystem::temp_directory_path() / "kolvanet-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  // mkdtemp fills in the X's in place, so the path is taken only after it succeeds.
  std::filesystem::path dir = tmpl;
  std::string tiff = tiff_block();
  // The segment length counts its own 2 bytes and the 6-byte Exif marker: 4096 + 8 = 4104.
  std::string jpeg = "\xFF\xD8\xFF\xE1" + be16(tiff.size() + 8) + std::string("Exif\0\0", 6) + tiff + "\xFF\xDA" +
                     be16(2) + std::string(1 << 20, '\x55') + "\xFF\xD9";
  for (size_t i = 0; i < files; ++i) std::ofstream(dir / (std::to_string(i) + ".jpg"), std::ios::binary) << jpeg;
  size_t found = 0;
  double exif = ns_per(files, [&](size_t i) { found += read_exif(dir / (std::to_string(i) + ".jpg")).has_value(); });
  std::filesystem::remove_all(dir);

  std::printf("classify_file_type   %8.1f ns/path\n", classify);
  std::printf("is_skipped_path      %8.1f ns/path\n", skipped);
  std::printf("read_exif (JPEG)     %8.1f us/file  (%zu of %zu read, page cache warm)\n", exif / 1000, found, files);
  // Making the exit code depend on sink keeps the compiler from dropping the timed calls as
  // unused.
  return sink == 42 ? 2 : 0;
}
