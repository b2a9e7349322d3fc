// Scan speed at several tree sizes, each figure over its floor measured in the same run.
//
//   bench_scan [WORK_DIR] [--files N[,N…]] [--keep] [--flat] [--rescan-only]
//
// For each N (default 10,000, 100,000 and 1,000,000) a drive-like tree of N files is generated under
// WORK_DIR/drive-N (kept with --keep, and then reused by the next run): folders 1 to 8 deep with
// Chinese and ASCII names, about 100 files each; a quarter small JPEGs with EXIF dates and an embedded
// preview, a few short clips, the rest documents and other files of varied (sparse) sizes; times
// spread over twenty years. --flat makes the simpler tree of earlier runs instead (N/100 × 7 folders,
// 10% JPEGs without previews). Then timed:
//   find     `find ROOT -type f -printf '%s %T@ %p\n'`: the walk done by the system's own tool
//   walk     our walk alone (path filters and metadata, nothing read or written)
//   load     the same rows bulk-loaded in one transaction into the files table without its secondary
//            indexes and without the name index: what storing the rows costs at the least
//   scan     our full scan into a new catalogue (every index, the names in memory, 500 rows a
//            transaction, EXIF and thumbnails): target ≥ 20,000 files per second from 100,000 files
//            on, over the floor walk + load; peak memory ≤ 400 MB; the catalogue file's size
//   rescan   our incremental rescan of the unchanged tree: target ≤ 1.5 × find, peak memory < 150 MB
// Wall and processor times are both printed: on a shared machine the processor time is steadier.
// --keep also keeps each size's catalogue (WORK_DIR/data-N); --rescan-only then times find and the
// rescan of that kept catalogue alone, for quick reruns.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "drive_tree.h"
#include "base/app_handle.h"
#include "base/file_class.h"
#include "base/local_time.h"
#include "base/parallel.h"
#include "base/vocabulary.h"
#include "db/database.h"
#include "db/name_index.h"
#include "indexer/file_scanner.h"
#include "indexer/scan_thumbnails.h"
#include "platform/data_dir.h"
#include "platform/data_dir_testing.h"

using namespace kolvanet;
namespace fs = std::filesystem;
using bench::Cost;
using bench::Samples;

namespace {

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

std::string make_sample_jpeg(const fs::path& work) {
  const fs::path jpg = work / "sample.jpg";
  std::string cmd = "convert -size 64x48 xc:orange " + quoted(jpg) + " 2>/dev/null && exiftool -q -overwrite_original " +
                    "'-DateTimeOriginal=2021:06:01 12:00:00' '-Model=Bench Cam' " + quoted(jpg) + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::string("\xFF\xD8\xFF\xD9", 4);
  std::ifstream in(jpg, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// N files in N/100 folders of 7 subfolders each, written by several threads. Sizes (sparse files
// besides the pictures) and modification times (2005–2024) are spread by a hash of the file's number,
// so the catalogue's size and time indexes are filled in no particular order, as from a real drive.
void generate(const fs::path& root, size_t files, const std::string& jpeg) {
  const size_t folders = std::max<size_t>(1, files / 100);
  const size_t stride = folders * 7;
  parallel_for(folders, std::max(2u, available_cpus()), [&](size_t f, unsigned) {
    for (size_t s = 0; s < 7; ++s) {
      const fs::path dir = root / ("folder" + std::to_string(f)) / ("sub" + std::to_string(s));
      fs::create_directories(dir);
      for (size_t i = f + s * folders; i < files; i += stride) {
        const bool photo = i % 10 == 0;
        const fs::path file = dir / ((photo ? "IMG_" : "doc_") + std::to_string(i) + (photo ? ".jpg" : ".txt"));
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        const uint64_t h = (i + 1) * 0x9E3779B97F4A7C15ull;
        if (photo) {
          if (::write(fd, jpeg.data(), jpeg.size()) < 0) std::perror("write");
        } else if (::ftruncate(fd, off_t(std::exp2(10.0 + double(h % 1700000) / 100000.0))) != 0) {
          std::perror("ftruncate");  // a sparse file of 1 KiB … 128 MiB: sizes as varied as a drive's
        }
        const struct timespec t[2] = {{0, UTIME_OMIT}, {time_t(1104537600 + (h >> 33) % (20ull * 365 * 86400)), 0}};
        ::futimens(fd, t);
        ::close(fd);
      }
    }
  });
}

// The tree of `files` files, generated unless a complete one is there.
fs::path tree_of(const fs::path& work, size_t files, bool flat, const std::string& jpeg, const Samples& samples) {
  const std::string stem = (flat ? "tree-" : "drive-") + std::to_string(files);
  const fs::path root = work / stem;
  const fs::path marker = work / (stem + ".complete");
  if (fs::exists(marker)) return root;
  fs::remove_all(root);
  std::printf("generating %zu files under %s …\n", files, root.c_str());
  std::fflush(stdout);
  const Cost c = bench::measure([&] {
    if (flat) generate(root, files, jpeg);
    else bench::generate_drive(root, files, samples);
  });
  std::printf("  generated in %.1f s\n", c.wall);
  std::ofstream(marker) << files << "\n";
  return root;
}

struct Row {
  std::string path, name, modified;
  int64_t size;
  FileClass cls;
};

// The floor of storing the rows: one transaction, one prepared statement, no index but the table's
// own (the primary key and the unique path).
Cost bulk_load(const fs::path& folder, const std::vector<Row>& rows) {
  fs::remove_all(folder);
  auto db = Database::open(folder);
  {
    auto w = db->write_lock();
    auto st = w->prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'files' AND sql IS NOT NULL");
    std::vector<std::string> names;
    while (st.step()) names.push_back(st.text(0));
    for (const auto& n : names) w->exec(("DROP INDEX " + n).c_str());
  }
  return bench::measure([&] {
    auto w = db->write_lock();
    in_transaction(*w, [&] {
      for (const auto& r : rows) {
        auto ins = w->prepare(
            "INSERT OR IGNORE INTO files (file_path, file_name, file_size, file_type, source, source_type, "
            "modified_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        ins.bind_all(r.path, r.name, r.size, wire_name(r.cls), "D盘", "local", r.modified);
        ins.run();
      }
    });
  });
}

std::string thousands(double v) {
  std::string s = std::to_string(static_cast<long long>(v + 0.5));
  for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<size_t>(i), ",");
  return s;
}

void line(const char* label, const Cost& c, const std::string& rest = "") {
  std::printf("  %-24s %8.2f %8.2f  %s\n", label, c.wall, c.cpu, rest.c_str());
}

struct SizeResult {
  size_t files;
  Cost scan;
};

// Find and the rescan of the catalogue a previous --keep run left.
void rescan_only(const fs::path& root, const fs::path& data, size_t files) {
  replace_data_dir_for_testing(data);
  bench::run_shell("find " + quoted(root) + " -type f > /dev/null");
  const Cost find = bench::run_shell("find " + quoted(root) + " -type f -printf '%s %T@ %p\\n' > /dev/null");
  auto db = Database::open(data);
  CacheScanThumbnails thumbs(data / "thumbnails");
  ScanContext ctx{*db, root, "D盘", "local", thumbs};
  bench::reset_peak_rss();
  const long rss_before = bench::status_kib("VmRSS:");
  uint64_t changed = 0;
  const Cost rescan = bench::measure([&] { changed = rescan_directory(ctx); });
  const double peak = double(bench::status_kib("VmHWM:")) / 1024.0;
  std::printf("\n%s files, kept catalogue (load average %.1f; rescan changes %llu)\n", thousands(double(files)).c_str(),
              bench::load_average(), static_cast<unsigned long long>(changed));
  std::printf("  %-24s %8s %8s\n", "", "wall s", "cpu s");
  line("find -printf", find);
  char buf[256];
  std::snprintf(buf, sizeof buf, "%.2fx find wall (target <= 1.5): %s; %.2fx cpu; memory %.1f MiB added, peak %.1f MiB",
                rescan.wall / find.wall, bench::verdict(rescan.wall <= 1.5 * find.wall), rescan.cpu / find.cpu,
                peak - double(rss_before) / 1024.0, peak);
  line("our rescan", rescan, buf);
  std::fflush(stdout);
}

SizeResult run_size(const fs::path& work, size_t files, bool flat, const std::string& jpeg, const Samples& samples,
                    bool keep, bool only_rescan) {
  const fs::path root = tree_of(work, files, flat, jpeg, samples);
  const fs::path data = work / ("data-" + std::to_string(files));
  if (only_rescan && fs::exists(data / "kolvanet.db")) {
    rescan_only(root, data, files);
    return {files, Cost{}};
  }
  fs::remove_all(data);
  replace_data_dir_for_testing(data);

  // Warm the page cache so every contender reads the same cached tree.
  bench::run_shell("find " + quoted(root) + " -type f > /dev/null");
  const Cost find = bench::run_shell("find " + quoted(root) + " -type f -printf '%s %T@ %p\\n' > /dev/null");

  size_t walked = 0;
  const auto prune = [](const std::string&) { return false; };
  const Cost walk = bench::measure([&] {
    default_file_walker().walk(root, prune, [&](const std::string&, const struct stat&) { return ++walked, true; });
  });
  std::vector<Row> rows;
  rows.reserve(files);
  default_file_walker().walk(root, prune, [&](const std::string& p, const struct stat& st) {
    rows.push_back(Row{p, p.substr(p.rfind('/') + 1), local_time_text(st.st_mtim.tv_sec), st.st_size, file_class_of(p)});
    return true;
  });
  const Cost load = bulk_load(work / ("load-" + std::to_string(files)), rows);
  fs::remove_all(work / ("load-" + std::to_string(files)));
  rows = {};

  auto db = Database::open(data);
  CacheScanThumbnails thumbs(data / "thumbnails");
  AppHandle app(std::make_shared<AppCore>());
  ScanContext ctx{*db, root, "D盘", "local", thumbs};
  uint64_t scanned = 0;
  bench::reset_peak_rss();
  const Cost scan = bench::measure([&] { scanned = scan_directory(ctx, app); });
  const double scan_peak_mib = double(bench::status_kib("VmHWM:")) / 1024.0;
  const double catalogue_mb = double(fs::file_size(data / "kolvanet.db")) / 1e6;
  int64_t stored = 0, exif = 0;
  {
    auto c = db->conn();
    stored = c->query_int64_or(-1, "SELECT COUNT(*) FROM files");
    exif = c->query_int64_or(-1, "SELECT COUNT(*) FROM exif_data");
  }
  // The names in memory of what the scan wrote (names are the paths' last components here).
  const auto names0 = std::chrono::steady_clock::now();
  name_memory_load(*db);
  const double names_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - names0).count();
  const double names_per_file = double(name_memory_bytes(*db->conn())) / double(std::max<int64_t>(1, stored));
  int64_t names_held = 0;
  if (auto all = name_memory_search(*db->conn(), "", std::nullopt, 0))
    for (const auto& [type, count] : all->type_counts) names_held += count;
  const bool in_step = names_held == stored;

  bench::reset_peak_rss();
  const long rss_before = bench::status_kib("VmRSS:");  // after the trim, so the growth is never below 0
  uint64_t changed = 0;
  const Cost rescan = bench::measure([&] { changed = rescan_directory(ctx); });
  const double rescan_peak_mib = double(bench::status_kib("VmHWM:")) / 1024.0;
  const double rescan_mib = rescan_peak_mib - double(rss_before) / 1024.0;

  const Cost floor{walk.wall + load.wall, walk.cpu + load.cpu};
  const double rate = double(files) / scan.wall;
  std::printf("\n%s files (load average %.1f; %zu walked, %llu scanned, %lld rows, %lld EXIF rows, name index %s, "
              "rescan changes %llu)\n",
              thousands(double(files)).c_str(), bench::load_average(), walked, static_cast<unsigned long long>(scanned),
              static_cast<long long>(stored), static_cast<long long>(exif), in_step ? "in step" : "OUT OF STEP",
              static_cast<unsigned long long>(changed));
  std::printf("  %-24s %8s %8s\n", "", "wall s", "cpu s");
  line("find -printf", find);
  line("our walk alone", walk);
  line("bulk load, no indexes", load);
  line("floor: walk + load", floor);
  char buf[256];
  std::snprintf(buf, sizeof buf, "%s files/s (target >= 20,000%s): %s; over the floor %.1fx wall, %.1fx cpu",
                thousands(rate).c_str(), files < 100'000 ? ", from 100,000 files" : "",
                files < 100'000 ? "-" : bench::verdict(rate >= 20'000), scan.wall / floor.wall, scan.cpu / floor.cpu);
  line("our full scan", scan, buf);
  std::printf("  %-24s peak %.1f MiB (target <= 400): %s; catalogue file %.1f MB (%.0f bytes per file)\n", "",
              scan_peak_mib, bench::verdict(scan_peak_mib <= 400), catalogue_mb, catalogue_mb * 1e6 / double(files));
  std::printf("  %-24s loaded in %.0f ms, %.0f bytes per file (target <= 80): %s\n", "names in memory", names_ms,
              names_per_file, bench::verdict(names_per_file <= 80));
  std::snprintf(buf, sizeof buf,
                "%.2fx find wall (target <= 1.5): %s; %.2fx cpu; memory %.1f MiB added, peak %.1f MiB (target < 150): %s",
                rescan.wall / find.wall, bench::verdict(rescan.wall <= 1.5 * find.wall), rescan.cpu / find.cpu, rescan_mib,
                rescan_peak_mib, bench::verdict(rescan_peak_mib < 150));
  line("our rescan", rescan, buf);
  std::fflush(stdout);
  db.reset();
  if (!keep) fs::remove_all(data);
  if (!keep) {
    fs::remove_all(root);
    fs::remove(root.string() + ".complete");
  }
  return {files, scan};
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = fs::temp_directory_path() / "kolvanet-bench-scan";
  std::vector<size_t> sizes{10'000, 100'000, 1'000'000};
  bool keep = false, flat = false, only_rescan = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) {
      sizes.clear();
      std::stringstream list(argv[++i]);
      for (std::string n; std::getline(list, n, ',');) sizes.push_back(std::stoul(n));
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--flat") {
      flat = true;
    } else if (a == "--rescan-only") {
      only_rescan = true;
    } else {
      work = fs::absolute(a);
    }
  }
  fs::create_directories(work);
  const std::string jpeg = flat ? make_sample_jpeg(work) : std::string();
  const Samples samples = flat ? Samples{} : bench::make_drive_samples(work);
  std::printf("%s tree\n", flat ? "flat" : "drive-like");
  std::vector<SizeResult> results;
  for (size_t n : sizes) results.push_back(run_size(work, n, flat, jpeg, samples, keep, only_rescan));

  if (only_rescan) return 0;
  std::printf("\ngrowth of the full scan (time per file over the smallest size's; linear growth keeps it near 1)\n");
  for (const auto& r : results)
    std::printf("  %10s files  %7.1f us/file wall  %7.1f us/file cpu  x%.2f cpu\n", thousands(double(r.files)).c_str(),
                r.scan.wall / double(r.files) * 1e6, r.scan.cpu / double(r.files) * 1e6,
                (r.scan.cpu / double(r.files)) / (results[0].scan.cpu / double(results[0].files)));
  // The target: from 100,000 files to 1,000,000 the time per file grows at most 1.2x.
  const SizeResult* small = nullptr;
  const SizeResult* large = nullptr;
  for (const auto& r : results) {
    if (r.files == 100'000) small = &r;
    if (r.files == 1'000'000) large = &r;
  }
  if (small && large) {
    const double wall = (large->scan.wall / 1e6) / (small->scan.wall / 1e5);
    const double cpu = (large->scan.cpu / 1e6) / (small->scan.cpu / 1e5);
    std::printf("  100,000 -> 1,000,000: x%.2f per file wall, x%.2f cpu (target <= 1.2): %s\n", wall, cpu,
                bench::verdict(wall <= 1.2));
  }
  if (!keep) fs::remove_all(work);
  return 0;
}
