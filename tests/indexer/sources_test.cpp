/*
 * Checks the commands that list, count, page and delete catalogued files by source, along with the
 * automatic indexing switch. Most tests load the same small catalogue through fill and compare
 * replies as exact JSON text, so key order and null versus zero matter. The removal tests also
 * look at what is left in the tables, which settings disappear and which events reach the sink.
 * Totals are tested beyond the signed 64-bit range with rows written straight into the database
 * file.
 */
#include "indexer/sources.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "command_harness.h"
#include "db/name_index.h"
#include "platform/clock.h"
#include "media_fixtures.h"
#include "db/settings.h"

namespace kolvanet {
namespace {

using test::CommandHarness;

// A small catalogue with sources of every kind.
void fill(CommandHarness& h) {
  // The odd rows each serve a case. Files 1 and 5 share a time to test tie-breaking, file 4 has no
  // time, file 3 dates from 1998, and file 6 has a year that is not a number. Among the settings,
  // one USB key has an empty suffix and another is in capitals. The phone entry's value is "E盘",
  // so that removing that source can be seen to match on values.
  h.sql(R"SQL(
INSERT INTO files (id, file_path, file_name, file_size, file_type, source, source_type, modified_at) VALUES
 (1, '/c/a.jpg', 'a.jpg', 100, 'image', 'C盘', 'local', '2021-05-01 10:00:00'),
 (2, '/c/b.mp4', 'b.mp4', 2000, 'video', 'C盘', 'local', '2019-01-02 08:00:00'),
 (3, '/c/c.mp3', 'c.mp3', 30, 'audio', 'C盘', 'local', '1998-07-07 07:07:07'),
 (4, '/c/d.txt', 'd.txt', 4, 'document', 'C盘', 'local', NULL),
 (5, '/c/e.jpg', 'e.jpg', 5, 'image', 'C盘', 'local', '2021-05-01 10:00:00'),
 (6, '/e/f.exe', 'f.exe', 6, 'software', 'E盘', 'usb', 'x021-01-01 00:00:00'),
 (7, 'DCIM/g.jpg', 'g.jpg', 7, 'image', '手机-Mi 10', 'phone', '2022-02-02 02:02:02'),
 (8, '/apps/h.zip', 'h.zip', 8, 'other', '百度网盘', 'cloud', '2023-03-03 03:03:03');
INSERT INTO key_value VALUES ('usb_connected_E盘', '1'), ('usb_connected_', '1'), ('USB_CONNECTED_F盘', '1'),
 ('last_scan_local', '2024-05-01 09:07:33'), ('last_scan_cloud', 'short'), ('last_scan_E盘', '2024-01-01 00:00:00'),
 ('phone_connected_abc', 'E盘'), ('baidu_cookie', 'secret');
)SQL");
}

// The paging cases fix several rules. Without a limit the offset has no effect: "media" with
// offset 1 still returns both files. "media" covers video and audio but not images. A year filter
// keeps files with no time, which is why d.txt appears for yearFrom 2020, and a reversed year
// range gives an empty list, not an error. The total counts all matches, 5 for C盘, even when a
// page holds 2.
TEST(SourceCommands, GoldenReplies) {
  CommandHarness h;
  fill(h);
  // In the statistics, c.mp3 from 1998 counts towards the totals (100 + 2000 + 30 + 4 + 5 = 2139)
  // but not towards min_year, which is 2019. The unreadable year of f.exe reads as 0, giving
  // max_year 0 and min_year null. An unknown source has zero counts and null for both years. Scan
  // times are cut to hours and minutes, "09:07", while a value too short to cut, "short", comes
  // back whole.
  struct Case {
    const char* name;
    const char* args;
    const char* json;
  } cases[] = {
      {"get_sources", "{}",
       R"([{"name":"C盘","count":5,"total_size":2139},{"name":"E盘","count":1,"total_size":6},)"
       R"({"name":"手机-Mi 10","count":1,"total_size":7},{"name":"百度网盘","count":1,"total_size":8}])"},
      {"get_online_usb", "{}", R"(["","E盘"])"},
      {"get_scan_times", "{}", R"({"local":"09:07","cloud":"short"})"},
      {"get_source_stats", R"({"source":"C盘"})",
       R"({"total":5,"image_count":2,"document_count":1,"video_count":1,"audio_count":1,"software_count":0,)"
       R"("other_count":0,"total_size":2139,"min_year":2019,"max_year":2021})"},
      {"get_source_stats", R"({"source":"E盘"})",
       R"({"total":1,"image_count":0,"document_count":0,"video_count":0,"audio_count":0,"software_count":1,)"
       R"("other_count":0,"total_size":6,"min_year":null,"max_year":0})"},
      {"get_source_stats", R"({"source":"nowhere"})",
       R"({"total":0,"image_count":0,"document_count":0,"video_count":0,"audio_count":0,"software_count":0,)"
       R"("other_count":0,"total_size":0,"min_year":null,"max_year":null})"},
      // Equal times page newest id first; NULL times last.
      {"get_files_by_source", R"({"source":"C盘","limit":2,"offset":0})",
       R"({"files":[{"id":5,"file_path":"/c/e.jpg","file_name":"e.jpg","file_size":5,"file_type":"image",)"
       R"("source":"C盘","modified_at":"2021-05-01 10:00:00"},{"id":1,"file_path":"/c/a.jpg","file_name":"a.jpg",)"
       R"("file_size":100,"file_type":"image","source":"C盘","modified_at":"2021-05-01 10:00:00"}],"total":5})"},
      {"get_files_by_source", R"({"source":"C盘","fileType":"media","offset":1})",
       R"({"files":[{"id":2,"file_path":"/c/b.mp4","file_name":"b.mp4","file_size":2000,"file_type":"video",)"
       R"("source":"C盘","modified_at":"2019-01-02 08:00:00"},{"id":3,"file_path":"/c/c.mp3","file_name":"c.mp3",)"
       R"("file_size":30,"file_type":"audio","source":"C盘","modified_at":"1998-07-07 07:07:07"}],"total":2})"},
      {"get_files_by_source", R"({"source":"C盘","fileType":"","yearFrom":2020})",
       R"({"files":[{"id":5,"file_path":"/c/e.jpg","file_name":"e.jpg","file_size":5,"file_type":"image",)"
       R"("source":"C盘","modified_at":"2021-05-01 10:00:00"},{"id":1,"file_path":"/c/a.jpg","file_name":"a.jpg",)"
       R"("file_size":100,"file_type":"image","source":"C盘","modified_at":"2021-05-01 10:00:00"},{"id":4,)"
       R"("file_path":"/c/d.txt","file_name":"d.txt","file_size":4,"file_type":"document","source":"C盘",)"
       R"("modified_at":null}],"total":3})"},
      {"get_files_by_source", R"({"source":"C盘","yearFrom":2030,"yearTo":2020,"fileType":"image"})",
       R"({"files":[],"total":0})"},
      {"get_files_by_source", R"({"source":"E盘","yearTo":0})",
       R"({"files":[{"id":6,"file_path":"/e/f.exe","file_name":"f.exe","file_size":6,"file_type":"software",)"
       R"("source":"E盘","modified_at":"x021-01-01 00:00:00"}],"total":1})"},
      {"get_auto_index", "{}", "true"},
  };
  // Several cases use the same command, so the arguments are printed too; otherwise a failure
  // could not be traced to its row. With no auto_index setting stored, the last case expects
  // indexing to be on.
  for (const auto& c : cases) {
    auto r = h.call(c.name, c.args);
    EXPECT_TRUE(r.ok) << c.name << " " << c.args;
    EXPECT_EQ(r.json, c.json) << c.name << " " << c.args;
  }
}

// Sizes that a catalogue may hold whatever the program wrote (an earlier version stored a cloud size of
// 2^63 − 1, and 2^64 − 1 as −1), put there with the sqlite3 tool: the statistics and the report sum
// them exactly, a negative size counting as none, a total past 2^64 − 1 answered as 2^64 − 1.
TEST(SourceCommands, SizesSumWithoutOverflowWhateverTheCatalogueHolds) {
  CommandHarness h;
  h.core->state.put(std::make_shared<Clock>());  // the report's date
  const std::string db = test::quoted(h.dir / "kolvanet.db");
  // An assertion, not a skip: without the sqlite3 tool the rows would be missing and every later
  // figure meaningless.
  ASSERT_EQ(std::system(
                ("sqlite3 " + db +
                 " \"INSERT INTO files (file_path, file_name, file_size, file_type, source, source_type) VALUES "
                 "('/e/huge.bin', 'huge.bin', 9223372036854775807, 'other', 'E盘', 'usb'), "
                 "('/e/a.jpg', 'a.jpg', 2048, 'image', 'E盘', 'usb'), "
                 "('/e/minus.bin', 'minus.bin', -1, 'other', 'E盘', 'usb'), "
                 "('/c/b.txt', 'b.txt', 5, 'document', 'C盘', 'local'), "
                 "('/f/1', '1', 9223372036854775807, 'other', 'F盘', 'usb'), "
                 "('/f/2', '2', 9223372036854775807, 'other', 'F盘', 'usb'), "
                 "('/f/3', '3', 9223372036854775807, 'other', 'F盘', 'usb')\"")
                    .c_str()),
            0);
  // The row of size -1 adds nothing here but still counts as a file, hence a count of 3 for E盘.
  const std::string e_total = "9223372036854777855";  // 2^63 − 1 + 2048
  auto sources = h.call("get_sources");
  ASSERT_TRUE(sources.ok) << sources.json;
  // Three times 2^63 − 1 is more than 2^64 − 1, so F盘 shows the ceiling. The list is in name
  // order: C盘 comes first although E盘 was inserted before it.
  EXPECT_EQ(sources.json, R"([{"name":"C盘","count":1,"total_size":5},{"name":"E盘","count":3,"total_size":)" +
                              e_total + R"(},{"name":"F盘","count":3,"total_size":18446744073709551615}])");
  auto stats = nlohmann::json::parse(h.call("get_db_stats").json);
  EXPECT_EQ(stats["total_size"].get<uint64_t>(), UINT64_MAX);
  // Compared as digits, since the value does not fit a signed 64-bit integer and a floating-point
  // one would lose the low digits.
  EXPECT_EQ(nlohmann::json::parse(h.call("get_source_stats", R"({"source":"E盘"})").json)["total_size"].dump(),
            e_total);
  auto report = h.call("generate_report");
  ASSERT_TRUE(report.ok) << report.json;
  auto r = nlohmann::json::parse(report.json);
  EXPECT_EQ(r["total_size_bytes"].get<uint64_t>(), UINT64_MAX);
  ASSERT_EQ(r["sources"].size(), 3u) << report.json;
  std::map<std::string, int64_t> counts;
  // Collected into a map so that the report may list its sources in whatever order it likes.
  for (const auto& source : r["sources"]) counts[source["name"]] = source["count"];
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"C盘", 1}, {"E盘", 3}, {"F盘", 3}}));

  // Without the rows past any real size, the totals are exact to the byte.
  h.sql("DELETE FROM files WHERE source = 'F盘'");
  // This is the E盘 total plus the 5 bytes of b.txt.
  EXPECT_EQ(nlohmann::json::parse(h.call("get_db_stats").json)["total_size"].dump(), "9223372036854777860");
  EXPECT_EQ(nlohmann::json::parse(h.call("generate_report").json)["total_size_bytes"].dump(), "9223372036854777860");
}

TEST(SourceCommands, DbStatsAndCovers) {
  CommandHarness h;
  // An empty catalogue must answer zeros and empty lists, never null, although SQL's SUM over no
  // rows is NULL.
  EXPECT_EQ(h.call("get_db_stats").json,
            R"({"total_files":0,"indexed_files":0,"total_size":0,"image_count":0,"video_count":0,)"
            R"("document_count":0,"audio_count":0,"image_cover":[],"video_cover":[]})");
  fill(h);
  // The six rows share one hash, so an indexed count of 6 shows that rows are counted and not
  // distinct hashes. Together with the eight from fill they make 14.
  for (int i = 0; i < 6; ++i)
    h.sql("INSERT INTO files (file_path, file_name, file_size, file_type, source, sha256_hash) VALUES ('/v" +
          std::to_string(i) + "', 'v', 1, 'video', 'D盘', 'h')");
  // Repeated because the start of the video cover is random; a start too near the end would give
  // fewer than five on some runs.
  for (int run = 0; run < 5; ++run) {
    auto s = get_db_stats(*h.db);
    EXPECT_EQ(s.total_files, 14);
    EXPECT_EQ(s.indexed_files, 6);
    EXPECT_EQ(s.image_cover.size(), 3u);
    // Seven videos: five consecutive ones from a random start among the first two.
    ASSERT_EQ(s.video_cover.size(), 5u);
  }
}

// A stored value switches indexing on only when it is exactly "1": "true" and " 1" both read as
// off, and so does an empty value, unlike a missing setting.
TEST(SourceCommands, AutoIndexValues) {
  CommandHarness h;
  struct Case {
    const char* stored;
    bool on;
  } cases[] = {{"1", true}, {"0", false}, {"true", false}, {" 1", false}, {"", false}};
  for (auto c : cases) {
    settings::put(*h.db, "auto_index", c.stored);
    EXPECT_EQ(h.call("get_auto_index").json, c.on ? "true" : "false") << c.stored;
  }
  EXPECT_EQ(h.call("set_auto_index", R"({"enabled":false})").json, "null");
  EXPECT_EQ(h.call("get_auto_index").json, "false");
  // Numbers and strings are refused rather than converted, and the check after these calls shows
  // that a refused call leaves the stored value alone.
  EXPECT_FALSE(h.call("set_auto_index", R"({"enabled":1})").ok);
  EXPECT_FALSE(h.call("set_auto_index", R"({"enabled":"true"})").ok);
  EXPECT_EQ(h.call("get_auto_index").json, "false");
}

TEST(SourceRemoval, KeepOrForgetTheSource) {
  CommandHarness h;
  fill(h);
  // Gives file 6 a tag and an EXIF row, so the removal has dependent rows to take along. Left
  // behind, the tag link would point at a file that no longer exists.
  h.sql("INSERT INTO file_tags VALUES (6, 1); INSERT INTO exif_data (file_id) VALUES (6);");
  std::vector<std::string> removed_thumbs;
  // Stands in for the thumbnail removal and records its argument, which is the original file's
  // path and not that of a thumbnail.
  auto remove = [&](const std::string& p) { removed_thumbs.push_back(p); };

  EXPECT_EQ(remove_source_data("E盘", true, *h.db, remove, h.app), 1);
  EXPECT_EQ(removed_thumbs, std::vector<std::string>{"/e/f.exe"});
  EXPECT_TRUE(settings::get(*h.db, "usb_connected_E盘"));  // kept: the source stays known
  EXPECT_EQ(h.db->conn()->query_int64("SELECT COUNT(*) FROM file_tags"), 0);

  // The rows are already gone, so the count is 0, yet the call still has to forget the settings.
  // The phone entry goes because its value is the source's name; its key does not contain it.
  EXPECT_EQ(remove_source_data("E盘", false, *h.db, remove, h.app), 0);
  EXPECT_FALSE(settings::get(*h.db, "usb_connected_E盘"));
  EXPECT_FALSE(settings::get(*h.db, "last_scan_E盘"));
  EXPECT_FALSE(settings::get(*h.db, "phone_connected_abc"));
  // Both calls announce themselves, including the one that deleted no rows, with the name quoted
  // as JSON.
  EXPECT_EQ(h.sink->lines(), (std::vector<std::string>{"source:data-cleared \"E盘\"", "source:data-cleared \"E盘\""}));

  // A cloud drive loses its credential whether or not the source is kept.
  EXPECT_EQ(remove_source_data("百度网盘", false, *h.db, remove, h.app), 1);
  EXPECT_FALSE(settings::get(*h.db, "baidu_cookie"));
}

TEST(SourceRemoval, DeleteAllDataLeavesDefaultTags) {
  CommandHarness h;
  fill(h);
  // Adds a user's own tag and two settings, so that the test shows them being wiped along with the
  // files.
  h.sql("INSERT INTO tags (name) VALUES ('mine'); INSERT INTO key_value VALUES ('auto_index', '0'), "
        "('auto_scan_consent', 'true');");
  EXPECT_EQ(h.call("delete_all_data").json, "null");
  auto c = h.db->conn();
  EXPECT_EQ(c->query_int64("SELECT COUNT(*) FROM files"), 0);
  // Nothing but the catalogue's new identity.
  EXPECT_EQ(c->query_text("SELECT group_concat(key) FROM key_value"), "catalogue_id");
  // The inner query fixes the order by id before joining. "mine" is gone, and the four default
  // tags are present in their original sequence.
  EXPECT_EQ(c->query_text("SELECT group_concat(name, ',') FROM (SELECT name FROM tags ORDER BY id)"), "收藏,家庭,旅行,证书");
  // A full wipe sends the same event as a single removal, with "__all__" where the source name
  // would be.
  EXPECT_EQ(h.sink->lines(), std::vector<std::string>{"source:data-cleared \"__all__\""});
}

}  // namespace
}  // namespace kolvanet
