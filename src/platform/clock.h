#pragma once
// The current time, injected so that date-dependent answers (memories, untouched files) are testable.
#include <ctime>
#include <functional>

namespace kolvanet {

struct Clock {
  std::function<std::time_t()> now = [] { return std::time(nullptr); };
};

}  // namespace kolvanet
