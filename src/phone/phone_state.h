#pragma once
// The phones' state, one per application (made on first use through the handle): the backend and the
// open connections, the device monitor's request channel, the interactive thumbnail jobs' priority
// over background reads, the lock held while one file is read, the lane of interactive thumbnail jobs,
// and the scanner that phone scan requests run.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/app_handle.h"
#include "base/background.h"
#include "phone/phone_access.h"
#include "phone/phone_requests.h"
#include "thumbnail/thumbnail_requests.h"

namespace kolvanet {

struct PhoneState {
  PhoneConnections connections;
  // The sending end of the device monitor's requests, filled when the monitor starts.
  PhoneScanChannelCell monitor_channel;

  std::atomic<bool> priority{false};  // an interactive phone thumbnail job goes first
  // Held while one file is read from a phone by the thumbnail jobs and the scan's EXIF pass; guards no data.
  std::mutex device_lock;

  // The phone lane: jobs wait here in request order; one pool thread at a time works through them.
  struct Lane {
    std::mutex mutex;
    std::deque<std::pair<PhoneThumbnailJob, std::shared_ptr<BackgroundJob>>> queue;
    bool draining = false;
  } lane;

  // The scan of one phone, plugged in at start-up (install_phone_scanning).
  std::mutex scanner_mutex;
  PhoneScanner scanner;
};

inline PhoneState& phone_state(const AppHandle& app) { return app.shared<PhoneState>(); }

}  // namespace kolvanet
