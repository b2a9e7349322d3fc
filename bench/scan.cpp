// Scan speed, side by side with the two costs no scan can avoid, measured in the same run.
//
//   bench_scan [WORK_DIR] [--files N]
//
// Generates a tree of N files (default 100,000) in N/100 folders, 10% of them small JPEGs with EXIF
// dates, then times:
//   find    `find ROOT -type f -printf '%s %T@ %p\n'`
//   import  the same rows inserted by the sqlite3 command-line tool into an empty catalogue with the
//           same schema and indexes, 500 rows per transaction
//   scan    our full scan into a fresh catalogue
//   rescan  our incremental rescan of the unchanged tree, with its peak memory
// and prints scan ÷ (find + import) (target ≤ 1.5) and rescan ÷ find (target ≤ 2).
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_util.h"
#include "app/app_handle.h"
#include "db/database.h"
#include "indexer/file_scanner.h"
#include "indexer/scan_thumbnails.h"
#include "platform/data_dir.h"

using namespace kolvanet;
namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;

namespace {

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A memory figure of this process in KiB ("VmHWM:" peak, "VmRSS:" now).
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return 0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string make_sample_jpeg(const fs::path& work) {
  const fs::path jpg = work / "sample.jpg";
  std::string cmd = "convert -size 64x48 xc:orange " + quoted(jpg) + " 2>/dev/null && exiftool -q -overwrite_original " +
                    "'-DateTimeOriginal=2021:06:01 12:00:00' '-Model=Bench Cam' " + quoted(jpg) + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::string("\xFF\xD8\xFF\xD9", 4);
  std::ifstream in(jpg, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void generate(const fs::path& root, size_t files, const std::string& jpeg) {
  const size_t folders = std::max<size_t>(1, files / 100);
  for (size_t i = 0; i < files; ++i) {
    fs::path dir = root / ("folder" + std::to_string(i % folders)) / ("sub" + std::to_string(i % 7));
    if (i < folders * 7) fs::create_directories(dir);
    bool photo = i % 10 == 0;
    std::ofstream out(dir / ((photo ? "IMG_" : "doc_") + std::to_string(i) + (photo ? ".jpg" : ".txt")),
                      std::ios::binary);
    if (photo) out << jpeg;
    else out << "content " << i;
  }
}

// The rows find prints, as a SQL script of 500-row transactions (the import's input, built untimed).
size_t write_import_sql(const fs::path& listing, const fs::path& sql) {
  std::ifstream in(listing);
  std::ofstream out(sql);
  std::string line;
  size_t n = 0;
  auto escape = [](const std::string& s) {
    std::string o;
    for (char c : s) {
      if (c == '\'') o += '\'';
      o += c;
    }
    return o;
  };
  out << "BEGIN;\n";
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string size, mtime;
    ls >> size >> mtime;
    std::string path = line.substr(size.size() + mtime.size() + 2);
    std::string name = fs::path(path).filename().string();
    out << "INSERT OR IGNORE INTO files (file_path, file_name, file_size, file_type, source, source_type, "
           "modified_at) VALUES ('"
        << escape(path) << "','" << escape(name) << "'," << size << ",'other','D盘','local',datetime(" << mtime
        << ",'unixepoch','localtime'));\n";
    if (++n % 500 == 0) out << "COMMIT;\nBEGIN;\n";
  }
  out << "COMMIT;\n";
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = fs::temp_directory_path() / "kolvanet-bench-scan";
  size_t files = 100'000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) files = std::stoul(argv[++i]);
    else work = a;
  }
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path root = work / "drive";
  std::printf("generating %zu files under %s …\n", files, root.c_str());
  generate(root, files, make_sample_jpeg(work));
  replace_data_dir_for_testing(work / "data");

  // Warm the page cache so every contender reads the same cached tree.
  std::system(("find " + quoted(root) + " -type f > /dev/null").c_str());

  auto t = Clock::now();
  std::system(("find " + quoted(root) + " -type f -printf '%s %T@ %p\\n' > " + quoted(work / "listing.txt")).c_str());
  const double find_s = seconds_since(t);

  const size_t rows = write_import_sql(work / "listing.txt", work / "import.sql");
  { Database::open(work / "import"); }  // the same schema and indexes, empty
  t = Clock::now();
  std::system(("sqlite3 " + quoted(work / "import" / "kolvanet.db") + " < " + quoted(work / "import.sql")).c_str());
  const double import_s = seconds_since(t);

  auto db = Database::open(work / "data");
  CacheScanThumbnails thumbs(work / "data" / "thumbnails");
  AppHandle app(std::make_shared<AppCore>());
  ScanContext ctx{*db, root, "D盘", "local", thumbs};
  t = Clock::now();
  const uint64_t scanned = scan_directory(ctx, app);
  const double scan_s = seconds_since(t);

  const long rss_before = status_kib("VmRSS:");
  reset_peak_rss();
  t = Clock::now();
  const uint64_t changed = rescan_directory(ctx);
  const double rescan_s = seconds_since(t);
  const long rescan_peak = status_kib("VmHWM:") - rss_before;

  std::printf("files: %zu (find rows %zu, scanned %llu, rescan changes %llu)\n", files, rows,
              static_cast<unsigned long long>(scanned), static_cast<unsigned long long>(changed));
  std::printf("find                %8.3f s\n", find_s);
  std::printf("sqlite3 import      %8.3f s\n", import_s);
  std::printf("our full scan       %8.3f s   ratio scan / (find + import) = %.2f (target <= 1.5)\n", scan_s,
              scan_s / (find_s + import_s));
  std::printf("our rescan          %8.3f s   ratio rescan / find = %.2f (target <= 2.0)\n", rescan_s,
              rescan_s / find_s);
  std::printf("rescan peak memory  %8.1f MiB above the process (%.0f bytes per file; x10 for 1M files: %.0f MiB)\n",
              rescan_peak / 1024.0, rescan_peak * 1024.0 / files, rescan_peak / 1024.0 * 1'000'000 / files);
  fs::remove_all(work);
  return 0;
}
