#include "app/setup_hook.h"

#include "config/update_check.h"
#include "indexer/file_watcher.h"
#include "platform/data_dir.h"
#include "thumbnail/thumbnail_cache.h"

namespace kolvanet {

void setup_hook(const AppHandle& app) {
  // The device monitor starts here too once it exists, before the file watcher; the update check last.
  // The watcher makes its thumbnails where the thumbnail requests look for them.
  auto thumbs = app.state<ThumbnailManager>();
  start_watcher(app, data_dir(), thumbs ? thumbs->cache_dir : data_dir() / "thumbnails");
  start_update_check(app, data_dir());
}

}  // namespace kolvanet
