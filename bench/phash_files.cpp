// The picture hash of every picture below a folder, on one thread, timed by format: where the picture
// layer spends its processor time, and (with --out) the hashes written one a line, so that two builds'
// hashes of the same library can be compared with diff.
//
//   bench_phash_files FOLDER [--out FILE] [--only EXT]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_util.h"
#include "dedup/phash.h"
#include "platform/image_codec.h"

using namespace kolvanet;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_phash_files FOLDER [--out FILE] [--only EXT]\n");
    return 2;
  }
  std::string out_path, only;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--out") out_path = argv[i + 1];
    else if (a == "--only") only = argv[i + 1];
  }
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(argv[1]))
    if (e.is_regular_file() && image_format_from_extension(e.path().native()) != ImageFormat::Unknown &&
        (only.empty() || e.path().extension() == "." + only))
      files.push_back(e.path());
  std::sort(files.begin(), files.end());
  struct Tally {
    size_t files = 0, failures = 0;
    double seconds = 0;
  };
  std::map<std::string, Tally> by_format;
  std::vector<std::string> lines;
  for (const auto& f : files) {
    Tally& t = by_format[f.extension().string()];
    const auto start = bench::Clock::now();
    std::string text;
    try {
      text = phash_text(compute_phash(f));
    } catch (const std::exception& e) {
      text = std::string("FAIL ") + e.what();
      ++t.failures;
    }
    t.seconds += bench::seconds_since(start);
    ++t.files;
    lines.push_back(f.lexically_relative(argv[1]).string() + " " + text);
  }
  std::printf("%-8s %8s %8s %10s %10s\n", "format", "files", "failed", "seconds", "ms/file");
  for (const auto& [ext, t] : by_format)
    std::printf("%-8s %8zu %8zu %10.2f %10.2f\n", ext.c_str(), t.files, t.failures, t.seconds,
                t.files ? 1000 * t.seconds / double(t.files) : 0.0);
  if (!out_path.empty()) {
    std::ofstream out(out_path);
    for (const auto& l : lines) out << l << '\n';
  }
  return 0;
}
