#include "base/local_time.h"

#include <cstdio>

namespace kolvanet {

namespace {

// localtime_r takes a process-wide lock and re-reads the zone rules; scans format one time per file.
// Offsets from UTC change only at quarter-hour boundaries, so one conversion serves a whole
// quarter hour: within it, local minutes and seconds follow from the distance to its start.
struct QuarterCache {
  std::time_t start = -1;
  std::tm tm{};
};

}  // namespace

std::string local_time_text(std::time_t t) {
  thread_local QuarterCache cache;
  const std::time_t start = t - ((t % 900) + 900) % 900;
  if (start != cache.start) {
    localtime_r(&start, &cache.tm);
    cache.start = start;
  }
  const int delta = static_cast<int>(t - start);
  const std::tm& b = cache.tm;
  const int total = b.tm_min * 60 + b.tm_sec + delta;  // stays within the hour: quarters align in local time too
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", b.tm_year + 1900, b.tm_mon + 1, b.tm_mday,
                b.tm_hour, total / 60, total % 60);
  return buf;
}

std::string now_local_text() { return local_time_text(std::time(nullptr)); }

}  // namespace kolvanet
