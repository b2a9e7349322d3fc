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

namespace {

struct LocalFields {
  int year, month, day, hour, minute, second;
};

LocalFields local_fields(std::time_t t) {
  thread_local QuarterCache cache;
  const std::time_t start = t - ((t % 900) + 900) % 900;
  if (start != cache.start) {
    localtime_r(&start, &cache.tm);
    cache.start = start;
  }
  const int delta = static_cast<int>(t - start);
  const std::tm& b = cache.tm;
  const int total = b.tm_min * 60 + b.tm_sec + delta;  // stays within the hour: quarters align in local time too
  return {b.tm_year + 1900, b.tm_mon + 1, b.tm_mday, b.tm_hour, total / 60, total % 60};
}

}  // namespace

std::string local_time_text(std::time_t t) {
  const LocalFields f = local_fields(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour, f.minute, f.second);
  return buf;
}

int64_t local_time_key(std::time_t t) {
  const LocalFields f = local_fields(t);
  if (f.year < 0 || f.year > 9999) return -1;
  return ((((int64_t(f.year) * 100 + f.month) * 100 + f.day) * 100 + f.hour) * 100 + f.minute) * 100 + f.second;
}

int64_t time_text_key(std::string_view t) {
  if (t.size() != 19) return -1;
  int64_t v = 0;
  for (size_t i = 0; i < 19; ++i) {
    const char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : 0;
    if (want) {
      if (t[i] != want) return -1;
    } else {
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
  }
  return v;
}

std::string now_local_text() { return local_time_text(std::time(nullptr)); }

}  // namespace kolvanet
