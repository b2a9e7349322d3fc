// Every catalogue query against the fixture catalogue, compared with its golden reply in
// tests/commands/golden/<case>.json. KOLVANET_UPDATE_GOLDEN=1 rewrites the files (review the diff).
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "commands/query_fixture.h"

namespace kolvanet {
namespace {

using test::utc;

// The golden field is the file name without its extension. Since 0 selects the default time, the
// epoch itself cannot be used as a case's time.
struct Case {
  const char* golden;
  const char* command;
  const char* args;
  std::time_t now = 0;  // 0: the fixture's clock (2026-01-03 10:00 UTC)
};

// The cases share one catalogue and run in this order, so a command that changed data would alter
// the replies after it. Several depend on particular fixture rows: a_b.jpg and axb.jpg show
// whether an underscore in a query is taken literally, and the leap-day case has a picture taken
// on 2016-02-29 to look back to.
const Case kCases[] = {
    {"search_empty_query", "search", R"({"query":""})"},
    {"search_underscore", "search", R"({"query":"a_b"})"},
    {"search_percent", "search", R"({"query":"100%"})"},
    {"search_ascii_case", "search", R"({"query":"img_000"})"},
    {"search_non_ascii_case", "search", R"({"query":"äb"})"},
    {"search_non_ascii_exact", "search", R"({"query":"ÄB"})"},
    {"search_type_image_limit", "search", R"({"query":"jpg","fileType":"image","limit":3})"},
    {"search_type_All", "search", R"({"query":"jpg","fileType":"All"})"},
    {"search_limit_zero", "search", R"({"query":"","limit":0})"},
    {"search_ai_not_loaded", "search", R"({"query":"beach","aiMode":true})"},
    {"search_files_clip", "search_files", R"({"query":"clip","fileType":"all"})"},
    {"timeline_default", "get_timeline_files", R"({})"},
    {"timeline_year_2019", "get_timeline_files", R"({"yearFrom":2019})"},
    {"timeline_2019_2021", "get_timeline_files", R"({"yearFrom":2019,"yearTo":2021})"},
    {"timeline_year_to_only", "get_timeline_files", R"({"yearTo":2019,"limit":2})"},
    {"timeline_from_after_to", "get_timeline_files", R"({"yearFrom":2021,"yearTo":2019})"},
    {"timeline_empty_type", "get_timeline_files", R"({"fileType":""})"},
    {"timeline_software", "get_timeline_files", R"({"fileType":"software"})"},
    {"timeline_page", "get_timeline_files", R"({"fileType":"image","limit":3,"offset":2})"},
    {"timeline_tail", "get_timeline_files", R"({"offset":26})"},
    {"timeline_offset_total", "get_timeline_files", R"({"offset":28})"},
    {"timeline_negative_limit", "get_timeline_files", R"({"fileType":"video","limit":-1,"offset":-5})"},
    {"year_range_default", "get_type_year_range", R"({})"},
    {"year_range_empty_type", "get_type_year_range", R"({"fileType":""})"},
    {"year_range_document", "get_type_year_range", R"({"fileType":"document"})"},
    {"year_range_software", "get_type_year_range", R"({"fileType":"software"})"},
    {"memories_turn_of_year", "get_memories", "{}"},
    {"memories_mid_june", "get_memories", "{}", utc(2026, 6, 15, 10)},
    {"memories_month_end", "get_memories", "{}", utc(2026, 6, 30, 10)},
    {"memories_leap_day", "get_memories", "{}", utc(2024, 2, 29, 10)},
    {"memories_year_end", "get_memories", "{}", utc(2026, 12, 29, 10)},
    {"tags", "get_tags", "{}"},
    {"file_tags", "get_file_tags", R"({"fileId":1})"},
    {"file_tags_unknown", "get_file_tags", R"({"fileId":999})"},
    {"files_by_tag", "get_files_by_tag", R"({"tagId":1})"},
    {"detail", "get_file_detail", R"({"filePath":"/home/u/Pictures/2019/IMG_0001.jpg"})"},
    {"detail_no_exif", "get_file_detail", R"({"filePath":"/home/u/Music/song.mp3"})"},
    {"detail_unknown", "get_file_detail", R"({"filePath":"/nowhere"})"},
    {"adjacent_taken", "get_adjacent_files", R"({"filePath":"/home/u/Pictures/2019/IMG_0001.jpg"})"},
    {"adjacent_modified", "get_adjacent_files", R"({"filePath":"/home/u/Videos/clip copy.mov","count":-1})"},
    {"adjacent_count_zero", "get_adjacent_files", R"({"filePath":"/home/u/Pictures/2019/IMG_0001.jpg","count":0})"},
    {"adjacent_no_time", "get_adjacent_files", R"({"filePath":"/home/u/Downloads/data.bin"})"},
    {"report", "generate_report", "{}"},
    {"large_files", "get_large_files", "{}"},
    {"dust_2024", "get_dust_files_by_year", R"({"year":2024})"},
    {"dust_2025", "get_dust_files_by_year", R"({"year":2025})"},
    {"phone_diag", "phone_diag", "{}"},
};

// Points into the source tree, not the build directory, so an update changes the checked-in files.
std::filesystem::path golden_path(const char* name) {
  return std::filesystem::path(KOLVANET_SOURCE_DIR) / "tests/commands/golden" / (std::string(name) + ".json");
}

// Keeps the key order of the reply, so reordered fields count as a difference. Spacing and number
// spelling are normalised: 0.40 and 0.4 come out alike. Text that is not JSON makes parse throw,
// which fails the test.
std::string pretty(const std::string& json) { return nlohmann::ordered_json::parse(json).dump(2) + "\n"; }

TEST(QueryGolden, EveryCommandMatchesItsGoldenReply) {
  // Only the presence of the variable counts; an empty value or 0 also turns on rewriting.
  const bool update = std::getenv("KOLVANET_UPDATE_GOLDEN") != nullptr;
  test::QueryFixture fx;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.golden);
    const std::time_t now = c.now ? c.now : utc(2026, 1, 3, 10);
    // Set for each case, because the clock keeps its last function and the 2024 leap-day time
    // would otherwise carry over into the next case. The time is captured by value since the local
    // ends with the iteration.
    fx.clock->now = [now] { return now; };
    auto reply = fx.call(c.command, c.args);
    // A refused command ends the whole test, and in update mode the files after it are not
    // written. A mere mismatch below lets the remaining cases run.
    ASSERT_TRUE(reply.ok) << reply.json;
    const std::string actual = pretty(reply.json);
    if (update) {
      test::write_file(golden_path(c.golden), actual);
      continue;
    }
    EXPECT_EQ(actual, test::read_file(golden_path(c.golden)));
  }
}

TEST(QueryGolden, FloatsAndInvariants) {
  test::QueryFixture fx;
  auto files = fx.call("search_files", R"({"query":"jpg"})");
  ASSERT_TRUE(files.ok);
  // Searches the raw text because a parsed 0 and 0.0 compare equal, which would hide a score
  // written as an integer.
  EXPECT_NE(files.json.find(R"("score":0.0)"), std::string::npos);
  // The total must equal the sum of the six classes whichever filter is sent, including the empty
  // one and both spellings of all.
  for (const char* type : {"", "image", "all", "All", "video"}) {
    auto r = fx.call("search", std::string(R"({"query":"o","fileType":")") + type + "\"}");
    ASSERT_TRUE(r.ok);
    auto j = nlohmann::json::parse(r.json)["counts"];
    EXPECT_EQ(j["all"].get<int64_t>(), j["image"].get<int64_t>() + j["document"].get<int64_t>() +
                                           j["video"].get<int64_t>() + j["audio"].get<int64_t>() +
                                           j["software"].get<int64_t>() + j["other"].get<int64_t>());
  }
}

// Covers a negative limit, a fractional limit, text in place of a boolean, and a missing query.
TEST(QueryGolden, RefusedArguments) {
  test::QueryFixture fx;
  for (const char* args : {R"({"query":"a","limit":-1})", R"({"query":"a","limit":1.5})",
                           R"({"query":"a","aiMode":"yes"})", R"({})"}) {
    SCOPED_TRACE(args);
    EXPECT_FALSE(fx.call("search", args).ok);
  }
  // A limit beyond the signed range is clamped rather than failing.
  auto huge = fx.call("search", R"({"query":"","limit":18446744073709551615})");
  ASSERT_TRUE(huge.ok) << huge.json;
  // The limit sent is 2^64 - 1, above the signed maximum of 2^63 - 1. The empty query then returns
  // all 31 fixture rows, so this number must change along with kRows.
  EXPECT_EQ(nlohmann::json::parse(huge.json)["results"].size(), 31u);
}

}  // namespace
}  // namespace kolvanet

namespace kolvanet {
namespace {

// Returns the paths of one page in reply order and, if asked, the total. It uses EXPECT because
// gtest's ASSERT macros work only in functions returning void.
std::vector<std::string> timeline_names(test::QueryFixture& fx, const std::string& args, int64_t* total = nullptr) {
  auto r = fx.call("get_timeline_files", args);
  EXPECT_TRUE(r.ok) << r.json;
  auto j = nlohmann::json::parse(r.json);
  if (total) *total = j["total"].get<int64_t>();
  std::vector<std::string> names;
  for (const auto& f : j["files"]) names.push_back(f["file_path"].get<std::string>());
  return names;
}

TEST(Timeline, PagesFromEitherEndJoinUpAndTheCountFollowsWrites) {
  test::QueryFixture fx;
  int64_t total = 0;
  const auto all = timeline_names(fx, "{}", &total);
  // The comparison below needs the complete list, so the default limit has to cover the whole
  // fixture.
  ASSERT_EQ(static_cast<int64_t>(all.size()), total);
  std::vector<std::string> paged;
  // With a total of 10 the offsets would be 0, 4 and 8, giving pages of 4, 4 and 2. Joined, they
  // must equal the full list, so no row may be lost or repeated at a page edge, even where files
  // share a capture time, as IMG_0001.jpg and copy.jpg do.
  for (int64_t offset = 0; offset < total; offset += 4) {
    auto page = timeline_names(fx, R"({"limit":4,"offset":)" + std::to_string(offset) + "}");
    paged.insert(paged.end(), page.begin(), page.end());
  }
  EXPECT_EQ(paged, all);
  // A limit of -1 means no limit, so everything after the first 20 rows comes back.
  EXPECT_EQ(timeline_names(fx, R"({"limit":-1,"offset":20})").size(), static_cast<size_t>(total - 20));
  // The temporary lock is released at the end of this statement, before the next read. The new row
  // is given no modified time and no exif row.
  fx.db().write_lock()->execute(
      "INSERT INTO files (file_path, file_name, file_size, file_type, source) VALUES ('/n.jpg', 'n.jpg', 1, 'image', "
      "'C盘')");
  int64_t after = 0;
  timeline_names(fx, R"({"limit":1})", &after);
  // The page holds at most one file, yet the total covers the whole timeline. A count remembered
  // from before the insert would fail here.
  EXPECT_EQ(after, total + 1);
}

}  // namespace
}  // namespace kolvanet
