#pragma once
// The scans' state, one per application (made on first use through the handle).
#include <atomic>
#include <cstdint>

#include "base/app_handle.h"

namespace kolvanet {

struct ScanState {
  std::atomic<bool> busy{false};   // a USB or phone scan runs; the embedding worker waits
  std::atomic<bool> abort{false};  // a removable drive went away; scans of non-local sources stop
  std::atomic<uint64_t> watch_catch_up{0};  // requests to the watcher to catch up (request_watch_catch_up)
};

inline ScanState& scan_state(const AppHandle& app) { return app.shared<ScanState>(); }

}  // namespace kolvanet
