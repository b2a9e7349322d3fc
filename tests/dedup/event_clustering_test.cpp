/*
 * Exercises the get_event_clusters command end to end: rows go into the database through the
 * fixture's helpers, the command runs through the harness, and the returned JSON is compared with
 * events worked out by hand. Photos, videos and documents each have their own rules for what
 * belongs together, and a run of fewer than three files yields no event. The last test leaves the
 * database out and calls the label, folder and distance helpers directly. Row ids are picked by
 * hand, so they must be unique within a test.
 */
#include "dedup/event_clustering.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_harness.h"

namespace kolvanet {
namespace {

using nlohmann::json;

class EventClusters : public ::testing::Test {
 protected:
  // A picture or video row with an optional capture time and place.
  void media(int id, const std::string& type, std::optional<std::string> taken_at, std::optional<double> lat = {},
             std::optional<double> lng = {}) {
    // One lock spans both inserts and is released when the helper returns, before a test goes on
    // to run the command.
    auto w = h.db->write_lock();
    w->execute("INSERT INTO files (id, file_path, file_name, file_size, file_type, source, gps_lat, gps_lng) "
               "VALUES (?1, ?2, ?3, 1000, ?4, 'C盘', ?5, ?6)",
               int64_t(id), "/m/" + std::to_string(id), std::to_string(id), type, lat, lng);
    // Without a capture time there is no exif_data row at all, rather than a row holding NULL.
    if (taken_at) w->execute("INSERT INTO exif_data (file_id, taken_at) VALUES (?1, ?2)", int64_t(id), *taken_at);
  }
  // Every row gets the file name 'd', so the folder names and covers the tests expect can only
  // come from the path. A null author is stored as SQL NULL.
  void document(int id, const std::string& path, const std::string& modified_at, const char* author = "a") {
    h.db->write_lock()->execute(
        "INSERT INTO files (id, file_path, file_name, file_size, file_type, source, modified_at, author) "
        "VALUES (?1, ?2, 'd', 1000, 'document', 'C盘', ?3, ?4)",
        int64_t(id), path, modified_at, author ? std::optional<std::string>(author) : std::nullopt);
  }
  // A gtest ASSERT cannot be used in a function that returns a value, so a refused command is
  // recorded as a failure and its text is still parsed.
  json call(const std::string& args = "{}") {
    const auto r = h.call("get_event_clusters", args);
    EXPECT_TRUE(r.ok) << r.json;
    return json::parse(r.json);
  }
  std::vector<int64_t> ids(const json& event) { return event["files"].get<std::vector<int64_t>>(); }

  test::CommandHarness h;
};

// Kilometres north of a point, in degrees of latitude.
double north_km(double km) { return km * 1000.0 / (12742000.0 / 2) / 0.017453292519943295; }

TEST_F(EventClusters, PhotosOfOneDayAndPlace) {
  media(1, "image", "2024-05-01 09:00:00", 30.0, 120.0);
  media(2, "image", "2024-05-01 10:00:00", 30.01, 120.0);
  media(3, "image", "2024-05-01 10:30:00");  // no coordinates: not in the event, not breaking it
  media(4, "image", "2024-05-01 11:00:00", 30.02, 120.0);
  media(5, "image", "2024-05-01 12:00:00", 30.03, 120.0);
  const json events = call(R"({"clusterType":"photo"})");
  // Must be an ASSERT: the lines below index the first event.
  ASSERT_EQ(events.size(), 1u);
  const json& e = events[0];
  // Neighbours here are 0.01 or 0.02 degrees of latitude apart, about 1.1 or 2.2 km. Photo 3 is
  // left out of the files, the count and the name.
  const json want = {{"cluster_id", "event_photo_1"},
                     {"cluster_type", "photo"},
                     {"name", "2024-05-01 · 4张照片"},
                     {"date_label", "2024-05-01"},
                     {"cover_file_path", "/m/4"},  // position 4 / 2 = 2
                     {"file_count", 4},
                     {"files", {1, 2, 4, 5}},
                     {"location", "同一地点"},
                     {"start_time", "2024-05-01 09:00:00"},
                     {"end_time", "2024-05-01 12:00:00"}};
  EXPECT_EQ(e, want);
  // The keys in the record's order.
  const std::string text = h.call("get_event_clusters", R"({"clusterType":"photo"})").json;
  // The order is checked in the raw text because nlohmann::json sorts object keys when it parses,
  // so the comparison above cannot see it.
  EXPECT_LT(text.find("\"cluster_id\""), text.find("\"cluster_type\""));
  EXPECT_LT(text.find("\"start_time\""), text.find("\"end_time\""));
}

TEST_F(EventClusters, PhotoRunsBreakOnDayAndDistance) {
  // Only neighbours are compared: 40 km steps chain although the ends are 80 km apart.
  media(1, "image", "2024-05-01 08:00:00", 30.0, 120.0);
  // 40 km is 40000 / 6371000 rad, about 0.36 degrees.
  media(2, "image", "2024-05-01 09:00:00", 30.0 + north_km(40), 120.0);
  media(3, "image", "2024-05-01 10:00:00", 30.0 + north_km(80), 120.0);
  // Midnight separates days however close the photos are.
  media(4, "image", "2024-05-01 23:59:00", 10.0, 10.0);
  // Photo 4 is alone on its day and photos 5 and 6 are only two. If midnight did not separate
  // them, the three would form another event.
  media(5, "image", "2024-05-02 00:01:00", 10.0, 10.0);
  media(6, "image", "2024-05-02 00:02:00", 10.0, 10.0);
  // 50 km apart chain; 50.001 km do not.
  media(7, "image", "2024-06-01 08:00:00", 0.0, 0.0);
  // The factor puts the step 5 mm under 50 km, so rounding in the conversion cannot push it over
  // the limit. The next photo repeats the same step.
  media(8, "image", "2024-06-01 09:00:00", north_km(50) * 0.9999999, 0.0);
  media(9, "image", "2024-06-01 10:00:00", north_km(50) * 1.9999998, 0.0);
  media(10, "image", "2024-06-02 08:00:00", 0.0, 0.0);
  // One metre over the limit at each step leaves three runs of a single photo.
  media(11, "image", "2024-06-02 09:00:00", north_km(50.001), 0.0);
  media(12, "image", "2024-06-02 10:00:00", 2 * north_km(50.001), 0.0);
  // Two photos never make an event.
  media(13, "image", "2024-07-01 08:00:00", 1.0, 1.0);
  media(14, "image", "2024-07-01 09:00:00", 1.0, 1.0);
  const json events = call(R"({"clusterType":"photo"})");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(ids(events[0]), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(ids(events[1]), (std::vector<int64_t>{7, 8, 9}));
  // Runs too short to become events use up no number: the second event is event_photo_2.
  EXPECT_EQ(events[1]["cluster_id"], "event_photo_2");
}

TEST_F(EventClusters, VideosOfOneDay) {
  media(1, "video", std::nullopt);  // no capture time: first in order, never in an event
  media(2, "video", std::nullopt);
  media(3, "video", std::nullopt);
  media(4, "video", "2024-05-01 08:00:00");
  media(5, "video", "2024-05-01 09:00:00");
  // Twelve hours after the previous video and still in the event, as only the calendar day counts.
  media(6, "video", "2024-05-01 21:00:00");
  media(7, "video", "2024-05-02 08:00:00");
  const json events = call(R"({"clusterType":"video"})");
  ASSERT_EQ(events.size(), 1u);
  // The cover is the first video. The photo rule, position 3 / 2 = 1, would have given /m/5.
  const json want = {{"cluster_id", "event_video_1"},
                     {"cluster_type", "video"},
                     {"name", "2024-05-01 · 3 个视频"},
                     {"date_label", "2024-05-01"},
                     {"cover_file_path", "/m/4"},
                     {"file_count", 3},
                     {"files", {4, 5, 6}},
                     {"location", nullptr},
                     {"start_time", "2024-05-01 08:00:00"},
                     {"end_time", "2024-05-01 21:00:00"}};
  EXPECT_EQ(events[0], want);
}

TEST_F(EventClusters, DocumentsOfOneFolderWithAnAuthor) {
  // The ids do not follow the modification times, so the expected files {2, 1, 3} show that
  // members are ordered by time; the cover and date label come from the earliest.
  document(1, "/home/u/报告/a.docx", "2024-03-02 10:00:00");
  document(2, "/home/u/报告/b.docx", "2024-03-01 10:00:00");
  document(3, "/home/u/报告/c.docx", "2024-03-03 10:00:00");
  document(4, "/home/u/other/d.docx", "2024-03-01 10:00:00");
  document(5, "/home/u/报告/e.docx", "2024-03-04 10:00:00", nullptr);  // no author: not read
  const json events = call(R"({"clusterType":"document"})");
  ASSERT_EQ(events.size(), 1u);
  const json want = {{"cluster_id", "event_document_1"},
                     {"cluster_type", "document"},
                     {"name", "报告 · 3 个文档"},
                     {"date_label", "2024-03-01"},
                     {"cover_file_path", "/home/u/报告/b.docx"},
                     {"file_count", 3},
                     {"files", {2, 1, 3}},
                     {"location", "/home/u/报告"},
                     {"start_time", "2024-03-01 10:00:00"},
                     {"end_time", "2024-03-03 10:00:00"}};
  EXPECT_EQ(events[0], want);
}

TEST_F(EventClusters, KindsAndTheirOrder) {
  EXPECT_EQ(call(), json::array());
  // The offsets 10 and 20 keep the ids of the three kinds apart in the one files table.
  for (int i = 1; i <= 3; ++i) {
    media(i, "image", "2024-05-01 0" + std::to_string(i) + ":00:00", 1.0, 1.0);
    media(10 + i, "video", "2024-05-01 0" + std::to_string(i) + ":00:00");
    document(20 + i, "/d/x" + std::to_string(i), "2024-05-01 00:00:00");
  }
  // A missing, null or unrecognised kind selects all three. Matching is case-sensitive, so "Photo"
  // counts as unrecognised.
  for (const char* args : {"{}", R"({"clusterType":null})", R"({"clusterType":"Photo"})", R"({"clusterType":"all"})"}) {
    const json all = call(args);
    ASSERT_EQ(all.size(), 3u) << args;
    EXPECT_EQ(all[0]["cluster_type"], "photo");
    EXPECT_EQ(all[1]["cluster_type"], "video");
    EXPECT_EQ(all[2]["cluster_type"], "document");
  }
  EXPECT_EQ(call(R"({"clusterType":"video"})").size(), 1u);
  // Goes to the harness directly, because the fixture's own call would record the expected refusal
  // as a failure.
  EXPECT_FALSE(h.call("get_event_clusters", R"({"clusterType":5})").ok);
}

TEST(EventHelpers, LabelsFoldersAndDistance) {
  EXPECT_EQ(event_date_label(std::nullopt), "未知日期");
  // A text shorter than a full date comes back whole.
  EXPECT_EQ(event_date_label("2024-05"), "2024-05");
  EXPECT_EQ(event_date_label("2024-05-01 10:00:00"), "2024-05-01");
  EXPECT_EQ(event_folder_key("/home/u/a.txt"), "/home/u");
  EXPECT_EQ(event_folder_key("/a.txt"), "/");
  EXPECT_EQ(event_folder_key("D:\\docs\\a.txt"), "D:\\docs");
  EXPECT_EQ(event_folder_key("/"), "未知文件夹");
  EXPECT_EQ(event_folder_key(""), "未知文件夹");
  // One degree along the equator: 6371000 m × π / 180 = 111194.9 m.
  EXPECT_NEAR(event_distance_metres(0, 0, 0, 1), 111194.9, 0.1);
  EXPECT_TRUE(std::isnan(event_distance_metres(std::nan(""), 0, 0, 0)));
}

}  // namespace
}  // namespace kolvanet
