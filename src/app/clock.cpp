/*
 * Formats times in the local zone as "2024-01-31 09:05:00", through localtime_r so that threads
 * share no static buffer.
 */
#include "app/clock.h"

namespace kolvanet {

std::string local_time_text(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string now_local_text() { return local_time_text(std::time(nullptr)); }

}  // namespace kolvanet
