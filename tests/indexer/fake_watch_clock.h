#pragma once
// A watcher clock that tests move forward: real time plus an offset, for both clocks.
#include <atomic>

#include "indexer/watch_batch.h"

namespace kolvanet::test {

class FakeWatchClock : public WatchClock {
 public:
  std::chrono::steady_clock::time_point steady() const override {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset_ms_.load());
  }
  std::chrono::system_clock::time_point wall() const override {
    return std::chrono::system_clock::now() + std::chrono::milliseconds(offset_ms_.load());
  }
  void advance(std::chrono::milliseconds d) { offset_ms_ += d.count(); }

 private:
  std::atomic<int64_t> offset_ms_{0};
};

}  // namespace kolvanet::test
