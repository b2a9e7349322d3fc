#include "app/setup_hook.h"

#include "config/update_check.h"
#include "platform/data_dir.h"

namespace kolvanet {

void setup_hook(const AppHandle& app) {
  // The device monitor and the file watcher start here too once they exist; the update check last.
  start_update_check(app, data_dir());
}

}  // namespace kolvanet
