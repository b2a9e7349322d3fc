#pragma once
// How a lower layer learns that a higher one is at work without knowing it: the lower layer owns a
// BusyChecks and asks it; the higher layer adds a check when its state is made (a duplicate analysis
// makes thumbnail jobs and the embedding worker give way).
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace kolvanet {

class BusyChecks {
 public:
  // Adds a check; checks are kept for the owner's life and must stay cheap (an atomic load).
  void add(std::function<bool()> check) {
    std::lock_guard lock(mutex_);
    checks_.push_back(std::move(check));
  }
  // True when any check answers true.
  bool any() const {
    std::lock_guard lock(mutex_);
    for (const auto& check : checks_)
      if (check()) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::function<bool()>> checks_;
};

}  // namespace kolvanet
