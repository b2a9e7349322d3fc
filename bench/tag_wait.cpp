// How long another writer waits for the write lock while a big first scan runs: a tag is added to
// (and taken off) a file every 20 ms during the scan of a new drive, each time through the write lock
// as the tag commands take it, and the wait for the lock is printed (p50, p99, longest, and when the
// longest came) beside the same writes with no scan running and the scan's own time.
//
//   bench_tag_wait [WORK_DIR] [--files N] [--flat] [--live-indexes] [--person] [--make-only] [--keep]
//
// --person spaces the tag changes as a person tagging pictures quickly would: 250 ms to 1 s apart, at
// random (every 20 ms by default, a stream no person makes, that finds each hold of the lock).
// Default 100,000 files of the drive-like tree the scan benchmark walks (bench/drive_tree.h), kept in
// WORK_DIR; --flat: N empty files, 200 to a folder, two levels deep. --live-indexes keeps every index
// up to date row by row during the scan, as scans did before they deferred the indexes to their end
// (the bench holds the lock a deferring scan needs): the figure to compare with. --make-only
// generates the tree and stops; --keep leaves the catalogue in WORK_DIR/data.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "drive_tree.h"
#include "base/app_handle.h"
#include "base/parallel.h"
#include "db/bulk_write.h"
#include "db/database.h"
#include "db/name_index.h"
#include "indexer/file_scanner.h"
#include "indexer/scan_thumbnails.h"
#include "platform/data_dir.h"
#include "platform/data_dir_testing.h"

using namespace kolvanet;
namespace fs = std::filesystem;
using Clocks = std::chrono::steady_clock;

namespace {

// The tree of N files (kept: a marker file says the tree is whole).
fs::path tree_of(const fs::path& work, size_t files, bool flat) {
  const std::string stem = (flat ? "tree-" : "drive-") + std::to_string(files);
  const fs::path root = work / stem;
  const fs::path marker = work / (stem + ".complete");
  if (fs::exists(marker)) return root;
  fs::remove_all(root);
  if (flat) {
    const size_t folders = (files + 199) / 200;
    parallel_for(folders, std::max(2u, std::min(4u, available_cpus())), [&](size_t f, unsigned) {
      const fs::path dir = root / ("group" + std::to_string(f % 50)) / ("folder" + std::to_string(f));
      fs::create_directories(dir);
      for (size_t i = f * 200; i < std::min(files, (f + 1) * 200); ++i) {
        const int fd =
            ::open((dir / ("notes_" + std::to_string(i) + ".txt")).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
      }
    });
  } else {
    bench::generate_drive(root, files, bench::make_drive_samples(work));
  }
  std::ofstream(marker) << files << "\n";
  return root;
}

struct Waits {
  std::vector<double> ms;
  std::vector<std::pair<double, double>> longest;  // the longest waits (ms) and when they began (s)
  double at(double p) const { return ms.empty() ? 0 : ms[std::min(ms.size() - 1, size_t(p * double(ms.size())))]; }
};

// One tag change as add_tag_to_file / remove_tag_from_file make it; answers the wait for the lock.
double tag_once(Database& db, int64_t file_id, int64_t tag_id, bool add) {
  const auto t0 = Clocks::now();
  auto w = db.write_lock();
  const double waited = std::chrono::duration<double, std::milli>(Clocks::now() - t0).count();
  if (add) w->execute("INSERT OR IGNORE INTO file_tags (file_id, tag_id) VALUES (?1, ?2)", file_id, tag_id);
  else w->execute("DELETE FROM file_tags WHERE file_id = ?1 AND tag_id = ?2", file_id, tag_id);
  return waited;
}

// Tag changes until `stop` (or `count` of them when given), `gap` apart or, for a person, 250 ms to 1 s.
Waits tag_changes(Database& db, int64_t file_id, int64_t tag_id, const std::atomic<bool>& stop, bool person,
                  size_t count = 0) {
  PersonWrites person_writes;  // as the tag commands write
  Waits w;
  std::mt19937 random(7);
  const auto t0 = Clocks::now();
  for (size_t i = 0; count ? i < count : !stop.load(); ++i) {
    const double at = std::chrono::duration<double>(Clocks::now() - t0).count();
    w.ms.push_back(tag_once(db, file_id, tag_id, i % 2 == 0));
    w.longest.emplace_back(w.ms.back(), at);
    std::this_thread::sleep_for(std::chrono::milliseconds(person ? 250 + random() % 750 : 20));
  }
  std::sort(w.ms.begin(), w.ms.end());
  std::sort(w.longest.rbegin(), w.longest.rend());
  w.longest.resize(std::min<size_t>(3, w.longest.size()));
  return w;
}

void print(const char* label, const Waits& w) {
  std::printf("  %-26s %6zu changes  wait p50 %7.2f ms  p99 %7.2f ms  longest %7.2f ms\n", label, w.ms.size(), w.at(0.5),
              w.at(0.99), w.ms.empty() ? 0 : w.ms.back());
  if (w.longest.empty() || w.longest.front().first < 1) return;
  std::printf("  %-26s longest waits:", "");
  for (const auto& [ms, at] : w.longest) std::printf("  %.1f ms at %.1f s", ms, at);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = fs::temp_directory_path() / "kolvanet-bench-tag-wait";
  size_t files = 100'000;
  bool flat = false, live_indexes = false, make_only = false, person = false, keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) files = std::stoul(argv[++i]);
    else if (a == "--flat") flat = true;
    else if (a == "--live-indexes") live_indexes = true;
    else if (a == "--make-only") make_only = true;
    else if (a == "--person") person = true;
    else if (a == "--keep") keep = true;
    else work = fs::absolute(a);
  }
  fs::create_directories(work);
  const fs::path root = tree_of(work, files, flat);
  if (make_only) return 0;
  const fs::path data = work / "data";
  fs::remove_all(data);
  replace_data_dir_for_testing(data);
  auto db = Database::open(data);
  int64_t file_id = 0, tag_id = 0;
  {
    auto w = db->write_lock();
    w->execute("INSERT INTO files (file_path, file_name, file_size, file_type, source) VALUES ('/x/tagged.txt', "
               "'tagged.txt', 1, 'document', 'C盘')");
    file_id = w->last_insert_rowid();
    w->execute("INSERT INTO tags (name, icon, color) VALUES ('bench', '🏷', '#4a90d9')");
    tag_id = w->last_insert_rowid();
  }
  bench::run_shell("find '" + root.string() + "' -type f > /dev/null");  // the tree in the page cache

  std::optional<DeferredIndexesLock> keep_indexes_live;
  if (live_indexes) keep_indexes_live.emplace((data / kCatalogueFile).string());
  std::printf("%zu files of the %s tree under %s, indexes %s, tag changes %s (load average %.1f)\n", files,
              flat ? "flat" : "drive-like", root.c_str(), live_indexes ? "kept row by row" : "deferred to the end",
              person ? "250 ms to 1 s apart" : "every 20 ms", bench::load_average());
  std::atomic<bool> stop{false};
  const Waits idle = tag_changes(*db, file_id, tag_id, stop, false, 100);

  CacheScanThumbnails thumbs(data / "thumbnails");
  AppHandle app(std::make_shared<AppCore>());
  ScanContext ctx{*db, root, "D盘", "local", thumbs};
  uint64_t scanned = 0;
  double scan_s = 0;
  std::thread scanner([&] {
    const auto t0 = Clocks::now();
    scanned = scan_directory(ctx, app);
    scan_s = std::chrono::duration<double>(Clocks::now() - t0).count();
    stop = true;
  });
  // When the scan dropped its indexes and when it had made each again (the catalogue's index count,
  // read every 50 ms), to tell the walk's waits from the index builds'.
  std::vector<std::pair<double, int64_t>> index_counts;
  std::thread watcher([&] {
    const auto t0 = Clocks::now();
    while (!stop.load()) {
      const int64_t n =
          db->pooled_conn()->query_int64_or(-1, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'");
      if (index_counts.empty() || index_counts.back().second != n)
        index_counts.emplace_back(std::chrono::duration<double>(Clocks::now() - t0).count(), n);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const Waits during = tag_changes(*db, file_id, tag_id, stop, person);
  scanner.join();
  watcher.join();
  std::printf("first scan of %llu files in %.1f s, %.0f files/s (load average %.1f)\n",
              static_cast<unsigned long long>(scanned), scan_s, scan_s > 0 ? double(scanned) / scan_s : 0.0,
              bench::load_average());
  print("no scan running", idle);
  print("during the first scan", during);
  std::printf("  indexes in the catalogue:");
  for (const auto& [at, n] : index_counts) std::printf("  %lld at %.1f s", static_cast<long long>(n), at);
  std::printf("\n");
  db.reset();  // the last connection to close copies the log back into the catalogue
  std::error_code ec;
  const auto bytes = fs::file_size(data / kCatalogueFile, ec);
  std::printf("  catalogue file %.1f MB (%.0f bytes per file)\n", double(bytes) / 1e6,
              scanned ? double(bytes) / double(scanned) : 0.0);
  if (!keep) fs::remove_all(data);
  return 0;
}
