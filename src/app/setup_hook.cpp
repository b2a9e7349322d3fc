#include "app/setup_hook.h"

#include "base/background.h"
#include "base/error_report.h"
#include "config/update_check.h"
#include "db/database.h"
#include "db/name_index.h"
#include "indexer/file_watcher.h"
#include "phone/device_monitor.h"
#include "platform/data_dir.h"
#include "thumbnail/thumbnail_cache.h"

namespace kolvanet {

void setup_hook(const AppHandle& app) {
  // In order: the device monitor, the file watcher, the update check. Besides, the names of the
  // catalogue are read into memory for the name search in the background.
  start_device_monitor(app, data_dir());
  // The watcher makes its thumbnails where the thumbnail requests look for them.
  auto thumbs = app.state<ThumbnailManager>();
  start_watcher(app, data_dir(), thumbs ? thumbs->cache_dir : data_dir() / "thumbnails");
  start_background("startup", "name index", [] {
    lower_this_thread_priority();  // the first paint and the first commands go first
    try {
      auto db = Database::open(data_dir());
      name_memory_load(*db);
    } catch (const std::exception& e) {
      report_error(std::string("[startup] name index: ") + e.what());
    }
  });
  start_update_check(app, data_dir());
}

}  // namespace kolvanet
