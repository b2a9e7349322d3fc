#pragma once
// The live file watcher: while the application runs, changes on the drives that have been scanned
// reach the catalogue within seconds. One thread watches the drives named by the scan-time keys
// (`last_scan_<letter>盘`), gathers the changed paths, and applies them in batches once changes have
// been quiet for a few seconds (apply_watch_changes).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/app_handle.h"
#include "indexer/watch_batch.h"
#include "platform/change_source.h"

namespace kolvanet {

// A batch is applied when this long has passed since the last one.
inline constexpr std::chrono::seconds kWatchBatchQuiet{3};
// The drives to watch are read again this often: scanned drives join, removed sources and unplugged
// drives leave, drives that could not be watched are tried again.
inline constexpr std::chrono::seconds kWatchRootsRefresh{15};

struct WatcherOptions {
  std::function<std::shared_ptr<ChangeSource>()> make_source;  // default: inotify
  std::shared_ptr<const WatchClock> clock;                     // default: the system clock
};

// Asks the running watcher to bring every watched drive up to date by an incremental rescan (within
// a second): changes made while automatic indexing was off were not applied. Requests made before the
// watcher started are not its concern (it has not seen the drives yet).
void request_watch_catch_up(const AppHandle& app);

// The watcher thread's body. Opens its own Database on `data_dir`; thumbnails go to
// `thumbnails_dir`, the folder of the ThumbnailManager. Ends when the change source closes, or at
// once when the Database or the change source cannot be made (reported as "[watcher] …").
void watcher_loop(const AppHandle& app, const std::filesystem::path& data_dir,
                  const std::filesystem::path& thumbnails_dir, const WatcherOptions& options = {});

// Starts watcher_loop on a thread of its own and returns at once. Throws std::system_error when the
// thread cannot be started.
void start_watcher(AppHandle app, std::filesystem::path data_dir, std::filesystem::path thumbnails_dir);

}  // namespace kolvanet
