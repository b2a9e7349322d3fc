/*
 * Runs whole scans of fake phones into the harness's database and checks the events sent and the
 * rows left behind. A scan walks the phone, compares the files found with the rows stored for that
 * phone, writes only the differences and ends with a done or an error event. Most tests scan, edit
 * the fake phone or the database, and scan again, because the second scan shows what is kept. The
 * source name comes from the model alone, so device_id is what separates two phones of one model.
 */
#include "phone/phone_scan.h"

#include <gtest/gtest.h>

#include "command_harness.h"
#include "db/settings.h"
#include "fake_phone_fixture.h"
#include "phone/phone_paths.h"
#include "phone/phone_thumbnails.h"
#include "phone/phone_walk.h"

namespace kolvanet {
namespace {

using test::CommandHarness;
using test::ScopedFakePhones;

// The children go into a single storage, which is why the stored paths below begin with "Internal
// storage/".
FakePhone phone_of(const std::string& id, const std::string& model, std::vector<FakePhoneNode> children) {
  return FakePhone{PhoneDevice{id, model}, {fake_storage("Internal storage", std::move(children))}, {}};
}

// The phone-scan events, as "name payload".
std::vector<std::string> scan_events(test::RecordingSink& sink) {
  std::vector<std::string> out;
  // take empties the sink, so each call returns only the events since the one before. A second
  // call without a scan between them would find nothing.
  for (const auto& [name, payload] : sink.take())
    if (name.rfind("phone-scan:", 0) == 0) out.push_back(name + " " + payload);
  return out;
}

std::string progress(uint64_t current, uint64_t total) {
  return "phone-scan:progress {\"current\":" + std::to_string(current) + ",\"total\":" + std::to_string(total) + "}";
}

// A query without a value gives -1, which cannot pass for an expected count of 0.
int64_t count(CommandHarness& h, const std::string& sql) { return h.db->conn()->query_int64(sql).value_or(-1); }

TEST(PhoneScan, FirstScanThenIncremental) {
  CommandHarness h;
  ScopedFakePhones fakes(h.app);
  // 1234 is a multiple of neither 100 nor 500, so both kinds of progress end on a part step.
  fakes.backend->add(phone_of("fake:X1", "X1", {fake_folder_of_files("Documents", 1234, "note", ".txt")}));

  std::vector<std::string> walk;
  // One event per 100 files found, twelve in all. The total is 0 because it is not known until the
  // walk ends; the last 34 files give no event.
  for (uint64_t c = 100; c <= 1200; c += 100) walk.push_back(progress(c, 0));
  // Builds the full event list of one scan: the walk, then one progress event per batch, then
  // done. Only the numbers of the last two parts differ between scans.
  auto expected = [&](std::vector<uint64_t> sync, uint64_t done) {
    auto out = walk;
    for (auto s : sync) out.push_back(progress(s, 1234));
    out.push_back("phone-scan:done {\"count\":" + std::to_string(done) + ",\"source_name\":\"手机-X1\"}");
    return out;
  };

  scan_phone("fake:X1", "X1", *h.db, h.app);
  // The files are compared in batches of 500, 500 and 234, and the running sum is sent after each.
  EXPECT_EQ(scan_events(*h.sink), expected({500, 1000, 1234}, 1234));
  EXPECT_EQ(count(h, "SELECT COUNT(*) FROM files WHERE source = '手机-X1' AND source_type = 'phone' AND device_id = 'fake:X1'"),
            1234);
  EXPECT_EQ(count(h, "SELECT COUNT(*) FROM files WHERE file_path = 'Internal storage/Documents/note0001.txt' "
                     "AND file_name = 'note0001.txt' AND file_type = 'document' AND file_size = 1"),
            1);
  auto first_time = settings::get(*h.db, "last_scan_phone");
  ASSERT_TRUE(first_time);
  // The time differs from run to run, so only its length is checked: 19 characters, as in
  // "2024-05-01 10:00:00".
  EXPECT_EQ(first_time->size(), 19u);

  // Nothing changed: nothing written.
  h.sql("DELETE FROM key_value WHERE key = 'last_scan_phone'");
  scan_phone("fake:X1", "X1", *h.db, h.app);
  // The three batches still report, but current counts rows written and not files looked at, so it
  // stays at 0.
  EXPECT_EQ(scan_events(*h.sink), expected({0, 0, 0}, 0));
  // The time was deleted before this scan, so its return shows that it is stored even when no file
  // row changed.
  EXPECT_TRUE(settings::get(*h.db, "last_scan_phone"));

  // One file changed, one gone, one new: three rows written, the rest untouched.
  h.sql("UPDATE files SET indexed_at = 'kept' WHERE source = '手机-X1'");
  // note0001.txt gets a new time, note0002.txt goes and extra.txt comes, so the number of files
  // stays at 1234.
  fakes.backend->edit("fake:X1", [](FakePhone& p) {
    auto& docs = p.storages[0].children[0].children;
    docs[0].modified = 1700000999;
    docs.erase(docs.begin() + 1);
    docs.push_back(fake_file("extra.txt", "abc"));
  });
  scan_phone("fake:X1", "X1", *h.db, h.app);
  auto events = scan_events(*h.sink);
  // One update, one delete and one insert make 3: removed rows count too.
  EXPECT_EQ(events.back(), "phone-scan:done {\"count\":3,\"source_name\":\"手机-X1\"}");
  EXPECT_EQ(count(h, "SELECT COUNT(*) FROM files WHERE source = '手机-X1'"), 1234);
  // 1234 marked rows less the deleted one. note0001.txt is updated in place and keeps its mark,
  // where a delete and insert would have left 1232.
  EXPECT_EQ(count(h, "SELECT COUNT(*) FROM files WHERE indexed_at = 'kept'"), 1233);  // the updated row stays
  EXPECT_EQ(h.db->conn()->query_text("SELECT modified_at FROM files WHERE file_name = 'note0001.txt'"),
            phone_modified_text(1700000999));
  EXPECT_EQ(count(h, "SELECT COUNT(*) FROM files WHERE file_name = 'extra.txt' AND indexed_at != 'kept'"), 1);
  EXPECT_EQ(count(h, "SELECT COUNT(*) FROM files WHERE file_name = 'note0002.txt'"), 0);
}

TEST(PhoneScan, UnreadablePhoneKeepsRowsAndTags) {
  struct Case {
    const char* label;
    std::function<void(FakePhone&)> fault;
    const char* last_event;
  };
  // The case table keeps only a pointer into this string, so the string has to outlive it.
  const std::string locked_event = std::string("phone-scan:error {\"error\":\"") + kPhoneLockedText + "\"}";
  // A locked phone ends in an error, but a folder that lists in part or not at all ends in a
  // normal done with count 0. Files missing from an incomplete listing must not be taken for
  // deleted: when it breaks off after one of the three files, the rows of the others have to stay.
  const std::vector<Case> cases = {
      {"locked", [](FakePhone& p) { p.faults.locked = true; }, locked_event.c_str()},
      {"listing breaks off", [](FakePhone& p) { p.storages[0].children[0].fail_listing_after = 1; },
       "phone-scan:done {\"count\":0,\"source_name\":\"手机-X1\"}"},
      {"folder cannot be listed", [](FakePhone& p) { p.storages[0].children[0].fail_listing_after = 0; },
       "phone-scan:done {\"count\":0,\"source_name\":\"手机-X1\"}"},
  };
  for (const auto& c : cases) {
    CommandHarness h;
    ScopedFakePhones fakes(h.app);
    fakes.backend->add(phone_of("fake:X1", "X1", {fake_folder("DCIM", {fake_file("a.txt", "1"), fake_file("b.txt", "2"),
                                                                         fake_file("c.txt", "3")})}));
    scan_phone("fake:X1", "X1", *h.db, h.app);
    // The first tag in a new catalogue gets id 1, which the second statement relies on. Tags point
    // at row ids, so the file rows themselves must survive the failed scan.
    h.sql("INSERT INTO tags (name) VALUES ('keep'); INSERT INTO file_tags (file_id, tag_id) SELECT id, 1 FROM files");
    h.sink->clear();
    // The fault is set only after a good scan, so there are rows and tags to lose.
    fakes.backend->edit("fake:X1", c.fault);
    scan_phone("fake:X1", "X1", *h.db, h.app);
    auto events = scan_events(*h.sink);
    ASSERT_FALSE(events.empty()) << c.label;
    EXPECT_EQ(events.back(), c.last_event) << c.label;
    EXPECT_EQ(count(h, "SELECT COUNT(*) FROM files"), 3) << c.label;
    EXPECT_EQ(count(h, "SELECT COUNT(*) FROM file_tags"), 3) << c.label;
  }
}

TEST(PhoneScan, TwoPhonesOfOneModelKeepTheirOwnRows) {
  CommandHarness h;
  ScopedFakePhones fakes(h.app);
  // Both phones get the same tree, so each path exists twice and only the device tells the files
  // apart.
  auto files = [] { return std::vector<FakePhoneNode>{fake_folder("DCIM", {fake_file("a.txt", "1"), fake_file("b.txt", "2")})}; };
  fakes.backend->add(phone_of("fake:A", "Pixel", files()));
  fakes.backend->add(phone_of("fake:B", "Pixel", files()));
  auto done = [&](uint64_t n) { return "phone-scan:done {\"count\":" + std::to_string(n) + ",\"source_name\":\"手机-Pixel\"}"; };

  scan_phone("fake:A", "Pixel", *h.db, h.app);
  EXPECT_EQ(scan_events(*h.sink).back(), done(2));
  scan_phone("fake:B", "Pixel", *h.db, h.app);
  EXPECT_EQ(scan_events(*h.sink).back(), done(2));
  // Scanning the phones in turn must write nothing. If rows were chosen by source name alone, each
  // scan would meet the other phone's rows.
  scan_phone("fake:A", "Pixel", *h.db, h.app);
  EXPECT_EQ(scan_events(*h.sink).back(), done(0));
  scan_phone("fake:B", "Pixel", *h.db, h.app);
  EXPECT_EQ(scan_events(*h.sink).back(), done(0));

  // B loses a file: only B's row goes.
  fakes.backend->edit("fake:B", [](FakePhone& p) { p.storages[0].children[0].children.pop_back(); });
  scan_phone("fake:B", "Pixel", *h.db, h.app);
  EXPECT_EQ(scan_events(*h.sink).back(), done(1));
  std::vector<std::string> rows;
  auto st = h.db->conn()->prepare("SELECT device_id || ' ' || file_path FROM files ORDER BY 1");
  while (st.step()) rows.push_back(st.text(0));
  EXPECT_EQ(rows, (std::vector<std::string>{"fake:A Internal storage/DCIM/a.txt", "fake:A Internal storage/DCIM/b.txt",
                                            "fake:B mtp://fake:B/Internal storage/DCIM/a.txt"}));
  // The prefix is removed only for the device it names; for another device the text comes back
  // unchanged.
  EXPECT_EQ(phone_path_of("fake:B", "mtp://fake:B/Internal storage/DCIM/a.txt"), "Internal storage/DCIM/a.txt");
  EXPECT_EQ(phone_path_of("fake:A", "mtp://fake:B/Internal storage/DCIM/a.txt"), "mtp://fake:B/Internal storage/DCIM/a.txt");

  // A path held by a row of another source is not the phone's to change.
  h.sql("INSERT INTO files (file_path, file_name, file_size, file_type, source) "
        "VALUES ('Internal storage/DCIM/new.txt', 'new.txt', 1, 'document', 'E盘')");
  fakes.backend->edit("fake:A", [](FakePhone& p) { p.storages[0].children[0].children.push_back(fake_file("new.txt", "n")); });
  scan_phone("fake:A", "Pixel", *h.db, h.app);
  EXPECT_EQ(scan_events(*h.sink).back(), done(1));
  // The prefix is decided path by path: a.txt and b.txt of this phone keep their plain form, and
  // only new.txt, whose plain path is taken, gets one.
  EXPECT_EQ(count(h, "SELECT COUNT(*) FROM files WHERE file_path = 'mtp://fake:A/Internal storage/DCIM/new.txt'"), 1);
  EXPECT_EQ(count(h, "SELECT COUNT(*) FROM files WHERE source = 'E盘'"), 1);
}

TEST(PhoneScan, ExifRowsComeOnlyFromTheirFilesRows) {
  CommandHarness h;
  h.sql("INSERT INTO files (file_path, file_name, file_size, file_type, source, device_id) VALUES "
        "('DCIM/a.jpg', 'a.jpg', 1, 'image', '手机-X1', 'fake:A'), ('DCIM/b.jpg', 'b.jpg', 1, 'image', '手机-X1', 'fake:B')");
  ExifInfo e;
  e.taken_at = "2024-05-01 10:00:00";
  // Of the three entries, only a.jpg matches a row by path, source and device. missing.jpg has no
  // row, and b.jpg belongs to fake:B although its source name is the same.
  write_phone_exif_rows(*h.db, {{"DCIM/a.jpg", e}, {"DCIM/missing.jpg", e}, {"DCIM/b.jpg", e}}, "手机-X1", "fake:A");
  EXPECT_EQ(count(h, "SELECT COUNT(*) FROM exif_data"), 1);
  EXPECT_EQ(count(h, "SELECT COUNT(*) FROM exif_data JOIN files ON files.id = file_id WHERE file_path = 'DCIM/a.jpg' "
                     "AND taken_at = '2024-05-01 10:00:00'"),
            1);
}

TEST(PhoneScan, FailedCommitIsAnError) {
  CommandHarness h;
  ScopedFakePhones fakes(h.app);
  fakes.backend->add(phone_of("fake:X1", "X1", {fake_file("a.txt", "1")}));
  // A deferred constraint that every new files row breaks makes COMMIT fail.
  h.sql("CREATE TABLE parent (id INTEGER PRIMARY KEY); "
        "CREATE TABLE child (pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED); "
        "CREATE TRIGGER breaks AFTER INSERT ON files BEGIN INSERT INTO child VALUES (999); END;");
  scan_phone("fake:X1", "X1", *h.db, h.app);
  auto events = scan_events(*h.sink);
  ASSERT_FALSE(events.empty());
  // The inserts themselves succeed, since the deferred check waits for COMMIT; parent has no row
  // 999. This relies on the connection enforcing foreign keys, which SQLite does only when told
  // to.
  EXPECT_EQ(events.back(), "phone-scan:error {\"error\":\"保存手机文件失败: FOREIGN KEY constraint failed\"}");
  // The failed transaction leaves no file rows, and the scan time is not stored, so the scan does
  // not look completed.
  EXPECT_EQ(count(h, "SELECT COUNT(*) FROM files"), 0);
  EXPECT_FALSE(settings::get(*h.db, "last_scan_phone"));
}

TEST(PhoneScan, PathListedTwiceIsOneRow) {
  CommandHarness h;
  ScopedFakePhones fakes(h.app);
  fakes.backend->add(phone_of("fake:X1", "X1", {fake_file("a.txt", "1"), fake_file("a.txt", "22")}));
  scan_phone("fake:X1", "X1", *h.db, h.app);
  EXPECT_EQ(scan_events(*h.sink).back(), "phone-scan:done {\"count\":1,\"source_name\":\"手机-X1\"}");
  scan_phone("fake:X1", "X1", *h.db, h.app);
  // Both scans must choose the same one of the two entries. Choosing differently would find sizes
  // 1 and 2 in turn and write the row on every scan.
  EXPECT_EQ(scan_events(*h.sink).back(), "phone-scan:done {\"count\":0,\"source_name\":\"手机-X1\"}");
  EXPECT_EQ(count(h, "SELECT file_size FROM files"), 1);
}

TEST(PhoneScan, OpenFailuresAreReported) {
  CommandHarness h;
  ScopedFakePhones fakes(h.app);
  // No phone was added, so the scan ends before any walk and the error is its only event.
  scan_phone("fake:none", "X1", *h.db, h.app);
  EXPECT_EQ(scan_events(*h.sink),
            (std::vector<std::string>{std::string("phone-scan:error {\"error\":\"") + kPhoneNotFoundText + "\"}"}));
  EXPECT_FALSE(settings::get(*h.db, "last_scan_phone"));
}

}  // namespace
}  // namespace kolvanet
