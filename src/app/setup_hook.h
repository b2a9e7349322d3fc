#pragma once
#include "base/app_handle.h"

namespace kolvanet {

// Runs once on the main thread, when the window's main loop has started and the main window exists:
// starts the background services that belong to a running window (device monitor, file watcher,
// daily update check). Each service adds its start here, in that order.
void setup_hook(const AppHandle& app);

}  // namespace kolvanet
