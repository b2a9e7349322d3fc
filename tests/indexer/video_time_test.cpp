/*
 * Tests reading a video's creation time from the "mvhd" tag, first on byte strings and then on
 * real files. The helpers build a minimal header with chosen position, version and length, so the
 * table can sit exactly on each limit. A header that cannot be used gives no value instead of an
 * error.
 */
#include "indexer/video_time.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_util.h"

namespace kolvanet {
namespace {

// Writes v as n bytes, most significant first: be(108, 4) gives 0, 0, 0, 108.
std::string be(uint64_t v, int n) {
  std::string s(n, '\0');
  for (int i = 0; i < n; ++i) s[n - 1 - i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// Bytes with "mvhd" at `at`, then the version, three flag bytes and the creation time.
std::string movie(size_t at, int version, uint64_t created, size_t cut = std::string::npos) {
  // Filler plus the four size bytes put the tag exactly at `at`, which must be at least 4 or the
  // unsigned subtraction wraps around.
  std::string s(at - 4, 'x');
  s += be(108, 4).substr(0, 4);
  s = s.substr(0, at);
  s += "mvhd" + std::string(1, static_cast<char>(version)) + std::string(3, '\0');
  s += version == 1 ? be(created, 8) : be(created, 4);
  s += std::string(20, '\0');
  return s.substr(0, cut);
}

// Less kEpoch, the seconds from 1904 to 1970, this is 1703206861 in Unix time.
constexpr uint64_t k2023 = 3786051661;  // 2023-12-22 01:01:01 UTC in seconds from 1904
constexpr uint64_t kEpoch = 2082844800;

TEST(ParseMvhdCreationTime, Table) {
  // Counted from the tag, version 0 needs 4 + 4 + 4 = 12 bytes and version 1 needs 16, hence the
  // cuts at 11, 12 and 15. In the last case the first tag sits at offset 2, too early to accept,
  // and the search does not go on to the good one.
  struct Case {
    std::string name, bytes;
    std::optional<std::string> expect;
  } cases[] = {
      {"version 0", movie(36, 0, k2023), "2023-12-22 01:01:01"},
      {"version 1", movie(36, 1, k2023), "2023-12-22 01:01:01"},
      {"other version reads 32 bits", movie(36, 7, k2023), "2023-12-22 01:01:01"},
      {"at offset 12", movie(12, 0, k2023), "2023-12-22 01:01:01"},
      {"at offset 8", movie(8, 0, k2023), std::nullopt},
      {"epoch", movie(36, 0, kEpoch), "1970-01-01 00:00:00"},
      {"zero", movie(36, 0, 0), std::nullopt},
      {"before 1970", movie(36, 0, kEpoch - 1), std::nullopt},
      {"version 0 truncated", movie(36, 0, k2023, 36 + 11), std::nullopt},
      {"version 0 exactly long enough", movie(36, 0, k2023, 36 + 12), "2023-12-22 01:01:01"},
      {"version 1 truncated", movie(36, 1, k2023, 36 + 15), std::nullopt},
      {"version byte missing", movie(36, 0, k2023, 36 + 4), std::nullopt},
      {"last calendar second", movie(36, 1, kEpoch + 8210298412799), "+262143-12-31 23:59:59"},
      {"beyond the calendar", movie(36, 1, kEpoch + 8210298412800), std::nullopt},
      {"above the signed range", movie(36, 1, 0x8000000000000000ull), std::nullopt},
      {"largest unsigned", movie(36, 1, ~0ull), std::nullopt},
      {"no box", std::string(100, 'a'), std::nullopt},
      {"too short", "mvh", std::nullopt},
      {"only the first occurrence", "xxmvhd" + movie(36, 0, k2023), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mvhd_creation_time(c.bytes), c.expect) << c.name;
}

TEST(ReadVideoCreationTime, ReadsOnlyTheHead) {
  test::TempDir tmp;
  test::write_file(tmp / "a.mp4", movie(40, 0, k2023) + std::string(20000, '\0'));
  // The tag lands at 8180 + 40 = 8220 and its time ends at 8232, past the part that is read.
  test::write_file(tmp / "late.mp4", std::string(8180, '\0') + movie(40, 0, k2023));
  EXPECT_EQ(read_video_creation_time(tmp / "a.mp4"), "2023-12-22 01:01:01");
  EXPECT_FALSE(read_video_creation_time(tmp / "late.mp4"));
  EXPECT_FALSE(read_video_creation_time(tmp / "missing.mp4"));
  ASSERT_EQ(::mkfifo((tmp / "pipe.mp4").c_str(), 0600), 0);  // nobody writes: must not block
  EXPECT_FALSE(read_video_creation_time(tmp / "pipe.mp4"));
}

}  // namespace
}  // namespace kolvanet
