#include "app/setup_hook.h"

#include "config/update_check.h"
#include "phone/device_monitor.h"
#include "platform/data_dir.h"

namespace kolvanet {

void setup_hook(const AppHandle& app) {
  start_device_monitor(app, data_dir());
  // The file watcher starts here too once it exists; the update check last.
  start_update_check(app, data_dir());
}

}  // namespace kolvanet
