// Times one file-watcher batch of newly copied photos, and how long another writer waits for the
// write lock meanwhile (a second Database takes the lock every millisecond).
//   build/bin/bench_watch_batch [PHOTOS]     (needs ImageMagick's convert and exiftool)
#include "indexer/watch_batch.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "db/settings.h"
#include "platform/data_dir.h"

using namespace kolvanet;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const size_t photos = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  // mkdtemp overwrites the six X's in this buffer, so the string must be writable, and the paths
  // below are built only after the call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "bench-watch-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path dir = tmpl, drive = dir / "D", data = dir / "data";
  std::filesystem::create_directories(drive / "photos");
  std::ofstream(dir / "map.json") << "{\"D\":{\"root\":\"" << drive.string() << "\",\"kind\":\"Fixed\"}}";
  ::setenv("KOLVANET_DRIVE_MAP", (dir / "map.json").c_str(), 1);
  set_data_dir(data);

  const auto first = drive / "photos/p0.jpg";
  // ImageMagick and exiftool run once, for p0.jpg alone; the single quotes keep a path with spaces
  // in one piece.
  std::string make = "convert -size 4000x3000 gradient:red-blue -quality 85 '" + first.string() +
                     "' && convert -size 160x120 xc:green '" + (dir / "t.jpg").string() +
                     "' && exiftool -q -overwrite_original '-ThumbnailImage<=" + (dir / "t.jpg").string() +
                     "' -DateTimeOriginal='2021:03:04 05:06:07' '" + first.string() + "'";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "convert and exiftool are needed\n");
    return 1;
  }
  PendingPaths pending;
  for (size_t i = 0; i < photos; ++i) {
    auto p = drive / "photos" / ("p" + std::to_string(i) + ".jpg");
    // Photo 0 is the source itself, so only the later ones are copied: with 3 photos, p1 and p2
    // are.
    if (i) std::filesystem::copy_file(first, p);
    // Access and modification times both go back 3600 seconds, so each file looks an hour old.
    struct timespec ts[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
    pending.insert(p.string());
  }

  auto db = Database::open(data);
  auto other = Database::open(data);
  settings::put(*db, "last_scan_D盘", "2024-01-01 00:00:00");

  // Only the flag is atomic. The two plain counters belong to the probe thread until the join,
  // after which this thread may read them.
  std::atomic<bool> done{false};
  double longest_wait_ms = 0;
  size_t probes = 0;
  std::thread probe([&] {
    while (!done) {
      // The inner block drops the lock before the clock is read again, so a sample covers taking
      // and releasing it, and the sleep holds nothing.
      auto t0 = Clock::now();
      { auto w = other->write_lock(); }
      longest_wait_ms = std::max(longest_wait_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      ++probes;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto t0 = Clock::now();
  apply_watch_changes(AppHandle(), *db, pending, data / "thumbnails");
  double total_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // The probe checks the flag once a round, so the join may wait out one more lock take and its 1
  // ms sleep.
  done = true;
  probe.join();

  // Printed beside the photo count, so a batch that stored fewer EXIF rows than photos shows up.
  auto rows = db->conn()->query_int64_or(0, "SELECT COUNT(*) FROM exif_data");
  std::printf("%zu photos (4000x3000 JPEG with an embedded preview): batch %.0f ms (%.2f ms a photo), %lld EXIF rows\n",
              photos, total_ms, total_ms / static_cast<double>(photos), static_cast<long long>(rows));
  std::printf("another writer's longest wait for the write lock: %.1f ms (%zu takes)\n", longest_wait_ms, probes);
  // With an error code, a failed clean-up doesn't throw after the results are printed.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
