#include "app/setup_hook.h"

namespace kolvanet {

void setup_hook(const AppHandle& app) {
  // The device monitor, the file watcher and the update check start here once they exist.
  (void)app;
}

}  // namespace kolvanet
