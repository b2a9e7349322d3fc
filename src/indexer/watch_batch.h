#pragma once
// One batch of the live file watcher: the paths reported changed since the last batch are looked at
// on disk and their catalogue rows written or removed.
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "db/database.h"
#include "platform/drive_table.h"

namespace kolvanet {

// The watcher's time: the steady clock for its quiet periods, the wall clock for the age of files.
// Tests move both forward.
class WatchClock {
 public:
  virtual ~WatchClock() = default;
  virtual std::chrono::steady_clock::time_point steady() const { return std::chrono::steady_clock::now(); }
  virtual std::chrono::system_clock::time_point wall() const { return std::chrono::system_clock::now(); }
};
const WatchClock& system_watch_clock();

// A file modified less than this long ago may still be being written: it waits for a later batch.
inline constexpr std::chrono::seconds kSettleAge{3};

using PendingPaths = std::set<std::string>;

// The source type of the rows of a drive: "usb" for removable, "local" for fixed, else empty.
const char* watch_source_type(DriveKind kind);

// The drive letters that `last_scan_<letter>盘` keys name, in key order.
std::vector<std::string> watched_drive_letters(const std::vector<std::string>& keys);
// The letters of the drives to watch, from the scan-time keys; empty on any failure.
std::vector<std::string> load_watch_roots(Database& db);
std::vector<std::string> load_watch_roots(Connection& c);

// Applies one batch: a path on a watched drive that is a regular file gets its row written (with its
// EXIF record and a fresh thumbnail for pictures and videos); a path that is gone takes its row and
// the rows below it with it ("file:deleted" with each row's id); "files:changed" ends a batch that
// wrote or removed anything. Nothing happens while `auto_index` is stored as anything but "1".
// EXIF and thumbnails are made before the write lock is taken, and the writes go in transactions of
// at most 500 paths, so other writers wait for one short transaction at a time.
// Answers the paths to try again in a later batch: files younger than kSettleAge.
PendingPaths apply_watch_changes(const AppHandle& app, Database& db, const PendingPaths& pending,
                                 const std::filesystem::path& thumbnails_dir,
                                 const WatchClock& clock = system_watch_clock());

}  // namespace kolvanet
