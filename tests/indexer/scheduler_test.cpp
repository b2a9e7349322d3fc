/*
 * Runs the scan and source detection commands through the test harness against pretend drives. A
 * drive is a temporary folder listed in a JSON map, and an environment variable tells the program
 * where that map is. The tests build the drives first and then a harness. USB and automatic scans
 * answer at once and finish in the background, so their counts are read from events collected in
 * the harness's sink. Local scans give their count in the reply itself.
 */
#include "indexer/scheduler.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/background.h"
#include "command_harness.h"
#include "db/settings.h"
#include "indexer/source_discovery.h"

namespace kolvanet {
namespace {

using namespace std::chrono_literals;
using test::CommandHarness;
using test::TempDir;

// The members depend on their order: env is destroyed before tmp, so the variable stops being
// managed while the folder it points into still exists.
struct Drives {
  TempDir tmp;
  std::unique_ptr<test::ScopedEnv> env;
  // Takes the list by value because it fills in each root. An entry such as {"E", "", "Removable"}
  // gets tmp/E in place of its empty path before the map is written.
  Drives(std::vector<test::MapDrive> drives) {
    for (auto& d : drives) {
      d.root = tmp / d.letter;
      std::filesystem::create_directories(d.root);
    }
    test::write_drive_map(tmp / "map.json", drives);
    env = std::make_unique<test::ScopedEnv>("KOLVANET_DRIVE_MAP", (tmp / "map.json").string());
  }
  std::filesystem::path root(const std::string& letter) const { return tmp / letter; }
};

// The scans run in the background, counted before the command answers: once no job runs, their
// final event has gone out.
std::string wait_for_event(CommandHarness& h, const std::string& prefix) {
  // A timeout is recorded as a failure but does not stop the search below.
  EXPECT_TRUE(wait_for_background_jobs(300s));
  // Returns the first match, so a test that scans twice has to clear the sink in between or it
  // would read the first run's event again.
  for (const auto& e : h.sink->lines())
    if (e.rfind(prefix, 0) == 0) return e;
  // No event text equals an empty string, so a missing event fails the caller's comparison.
  return "";
}

// With 150 files the count passes 100, where a progress event is expected, and stops short of 200.
TEST(ScanSource, RemovableDriveFullThenIncremental) {
  Drives drives({{"C", "", "Fixed"}, {"E", "", "Removable"}});
  CommandHarness h;
  for (int i = 0; i < 150; ++i) test::write_file(drives.root("E") / "photos" / ("p" + std::to_string(i) + ".txt"), "x");

  auto r = h.call("scan_source", R"({"sourceType":"usb","sourceName":"E盘"})");
  EXPECT_EQ(r.json, "0");
  EXPECT_EQ(wait_for_event(h, "usb-scan:done"), "usb-scan:done {\"count\":150}");
  EXPECT_EQ(h.sink->lines().front(), "scan:progress {\"files_found\":100}");
  EXPECT_EQ(*h.db->conn()->query_int64("SELECT COUNT(*) FROM files WHERE source = 'E盘' AND source_type = 'usb'"), 150);
  // A setting of this form, with a drive letter, is also what marks a drive as watched for the
  // file watcher.
  EXPECT_TRUE(settings::get(*h.db, "last_scan_E盘"));

  // The second run is a rescan: no progress, only what changed.
  h.sink->clear();
  test::write_file(drives.root("E") / "new.txt", "x");
  h.call("scan_source", R"({"sourceType":"usb","sourceName":"E盘"})");
  EXPECT_EQ(wait_for_event(h, "usb-scan:done"), "usb-scan:done {\"count\":1}");
  // One line in total proves that no progress event came before the final one.
  EXPECT_EQ(h.sink->lines().size(), 1u);
}

// The cases share one catalogue and run in order. The last one expects 0 because the earlier C盘
// scans have already recorded a.txt; placed first, it would find a new file.
TEST(ScanSource, OnlyListedDrivesOfTheRightKind) {
  Drives drives({{"C", "", "Fixed"}, {"D", "", "Cdrom"}, {"E", "", "Removable"}});
  CommandHarness h;
  test::write_file(drives.root("C") / "a.txt", "x");
  test::write_file(drives.root("D") / "b.txt", "x");
  struct Case {
    const char* args;
    const char* reply;
  } cases[] = {
      {R"({"sourceType":"local","sourceName":"C盘"})", "1"},
      {R"({"sourceType":"local","sourceName":"C盘"})", "1"},  // always a full walk
      {R"({"sourceType":"local","sourceName":"D盘"})", "0"},  // optical, not fixed
      {R"({"sourceType":"local","sourceName":"E盘"})", "0"},  // removable, not fixed
      {R"({"sourceType":"local","sourceName":"Q盘"})", "0"},  // not in the table
      {R"({"sourceType":"local","sourceName":"/etc"})", "0"},
      {R"({"sourceType":"Local","sourceName":"C盘"})", "0"},
      {R"({"sourceType":"cloud"})", "0"},
      {R"({"sourceType":"local"})", "0"},  // every fixed drive, rescanned (nothing changed)
  };
  for (auto c : cases) EXPECT_EQ(h.call("scan_source", c.args).json, c.reply) << c.args;
  EXPECT_TRUE(settings::get(*h.db, "last_scan_cloud"));
  EXPECT_TRUE(settings::get(*h.db, "last_scan_local"));
  // A refused drive must not look scanned, so no time is stored for it.
  EXPECT_FALSE(settings::get(*h.db, "last_scan_D盘"));
  // Without a source type the command fails, whereas an unknown type such as "Local" succeeds with
  // 0.
  EXPECT_FALSE(h.call("scan_source", "{}").ok);
}

TEST(ScanSource, AutoScanAndConsent) {
  Drives drives({{"C", "", "Fixed"}, {"D", "", "Fixed"}});
  CommandHarness h;
  test::write_file(drives.root("C") / "a.txt", "x");
  test::write_file(drives.root("D") / "b.txt", "x");
  EXPECT_EQ(h.call("has_auto_scan_consent").json, "false");
  // X盘 is not in the map and is passed over without stopping the rest: one file on C plus one on D
  // gives the count of 2.
  EXPECT_EQ(h.call("start_auto_scan", R"({"drives":["C盘","X盘","D盘"]})").json, "0");
  EXPECT_EQ(wait_for_event(h, "scan:complete"), "scan:complete {\"count\":2}");
  // No separate consent call was made; starting the scan is what records it.
  EXPECT_EQ(h.call("has_auto_scan_consent").json, "true");
  // The time itself varies, so the comparison covers just the nine characters up to the colon.
  EXPECT_EQ(h.call("get_scan_times").json.substr(0, 9), "{\"local\":");
}

TEST(DetectAvailableSources, Table) {
  Drives drives({{"C", "", "Fixed"}, {"E", "", "Removable"}});
  CommandHarness h;
  // E盘 is plugged in while F盘 exists only as rows, which makes F盘 an offline entry. The upper-case
  // key for G盘 must produce no entry. A phone is matched through the stored value, "Mi 10", and
  // not through the key's suffix "abc".
  h.sql(R"SQL(
INSERT INTO files (file_path, file_name, file_size, file_type, source, source_type) VALUES
 ('/c/1', '1', 1, 'other', 'C盘', 'local'), ('/e/1', '1', 1, 'other', 'E盘', 'usb'),
 ('/f/1', '1', 1, 'other', 'F盘', 'usb'), ('/f/2', '2', 1, 'other', 'F盘', 'usb'),
 ('p/1', '1', 1, 'image', '手机-Mi 10', 'phone'), ('p/2', '2', 1, 'image', '手机-Pixel 8 Pro', 'phone'),
 ('w/1', '1', 1, 'image', '腾讯微云', 'cloud'), ('a/1', '1', 1, 'image', '阿里云盘', 'cloud');
INSERT INTO key_value VALUES ('usb_connected_E盘', '1'), ('USB_CONNECTED_G盘', '1'),
 ('phone_connected_abc', 'Mi 10'), ('baidu_cookie', 'c');
)SQL");
  // The offline phone's id ends in eight bytes of its name: two three-byte characters, "-" and
  // "P". 百度网盘 is listed with no files because its cookie is stored.
  EXPECT_EQ(h.call("detect_available_sources").json,
            R"J([{"id":"c-drive","name":"C盘","display_name":"C盘","source_type":"local","icon":"📁","is_connected":true,"file_count":1},)J"
            R"J({"id":"usb-e","name":"E盘","display_name":"U盘/移动硬盘(E盘)","source_type":"usb","icon":"💾","is_connected":true,"file_count":1},)J"
            R"J({"id":"usb-offline-f","name":"F盘","display_name":"U盘/移动硬盘(F盘)","source_type":"usb","icon":"💾","is_connected":false,"file_count":2},)J"
            R"J({"id":"phone-Mi 10","name":"手机-Mi 10","display_name":"Mi 10","source_type":"phone","icon":"📱","is_connected":true,"file_count":1},)J"
            R"J({"id":"phone-offline-手机-P","name":"手机-Pixel 8 Pro","display_name":"手机-Pixel 8 Pro","source_type":"phone","icon":"📱","is_connected":false,"file_count":1},)J"
            R"J({"id":"baidu","name":"百度网盘","display_name":"百度网盘","source_type":"cloud","icon":"☁️","is_connected":true,"file_count":0},)J"
            R"J({"id":"ali","name":"阿里云盘","display_name":"阿里云盘","source_type":"cloud","icon":"☁️","is_connected":true,"file_count":1},)J"
            R"J({"id":"cloud-腾讯微云","name":"腾讯微云","display_name":"腾讯微云","source_type":"cloud","icon":"☁️","is_connected":false,"file_count":1}])J");
  // The first Chinese character takes bytes 3 to 5, so a limit of 4 falls inside it and the result
  // backs up to two bytes.
  EXPECT_EQ(utf8_prefix("ab手机", 4), "ab");  // never cut inside a character
  EXPECT_EQ(utf8_prefix("abc", 8), "abc");
}

}  // namespace
}  // namespace kolvanet
