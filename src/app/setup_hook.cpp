#include "app/setup_hook.h"

#include <thread>

#include "config/error_reporter.h"
#include "config/update_check.h"
#include "db/database.h"
#include "db/name_index.h"
#include "platform/data_dir.h"

namespace kolvanet {

void setup_hook(const AppHandle& app) {
  // The device monitor and the file watcher start here too once they exist; the update check last.
  // A catalogue written before the name index existed is brought in step in the background.
  std::thread([] {
    try {
      auto db = Database::open(data_dir());
      name_index_sync(*db);
    } catch (const std::exception& e) {
      report_error(std::string("[startup] name index: ") + e.what());
    }
  }).detach();
  start_update_check(app, data_dir());
}

}  // namespace kolvanet
