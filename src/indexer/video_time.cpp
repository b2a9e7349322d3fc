/*
 * Finds a video's creation time by searching the head of the file for a movie header, without
 * walking the container's boxes. read_video_creation_time loads the bytes and
 * parse_mvhd_creation_time decodes them, moves the time from the 1904 epoch to 1970 and formats it
 * through civil_from_days. A failure at either stage gives none.
 */
#include "indexer/video_time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/unix_io.h"

namespace kolvanet {

namespace {

// 66 years with 17 leap days: 24107 days of 86400 seconds.
constexpr int64_t kSeconds1904To1970 = 2082844800;
constexpr int64_t kMaxSeconds = 185480451503999;
constexpr int64_t kMaxYear = 262143;  // the calendar's range ends with this year

// Most significant byte first; the caller must have checked that at + n lies within b.
uint64_t be(std::string_view b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01, so a leap day falls at the end of its year. Day 0 becomes 719468: era
  // 4, year 369 of it, day 306, which is 1 January 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

}  // namespace

std::optional<std::string> parse_mvhd_creation_time(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  size_t at = bytes.find("mvhd");
  // Twelve bytes must precede the type: the moov box's size and type, and the mvhd box's own size.
  if (at == std::string_view::npos || at < 12 || at + 4 >= bytes.size()) return std::nullopt;
  uint64_t created;
  // Version 1 stores the time in 8 bytes, otherwise 4; both start after the version and flags.
  if (static_cast<unsigned char>(bytes[at + 4]) == 1) {
    if (bytes.size() < at + 16) return std::nullopt;
    created = be(bytes, at + 8, 8);
  } else {
    if (bytes.size() < at + 12) return std::nullopt;
    created = be(bytes, at + 8, 4);
  }
  // Seconds since 1970 in signed 64-bit arithmetic: a time above the signed range is negative.
  if (created > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  int64_t secs = static_cast<int64_t>(created) - kSeconds1904To1970;
  // An unset time of 0 has become negative by now and is dropped here.
  if (secs < 0 || secs > kMaxSeconds) return std::nullopt;
  int64_t year;
  unsigned month, day;
  civil_from_days(secs / 86400, year, month, day);
  if (year > kMaxYear) return std::nullopt;
  int64_t rest = secs % 86400;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%04lld-%02u-%02u %02d:%02d:%02d", year > 9999 ? "+" : "",
                static_cast<long long>(year), month, day, static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return std::string(buf);
}

std::optional<std::string> read_video_creation_time(const std::filesystem::path& path) {
  // Only regular files: a FIFO or device under a video's name must not hang the scan.
  const UniqueFd fd = open_regular_file(path);
  if (!fd) return std::nullopt;
  char buf[8192] = {};
  const ssize_t n = read_some(fd.get(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return parse_mvhd_creation_time(std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace kolvanet
