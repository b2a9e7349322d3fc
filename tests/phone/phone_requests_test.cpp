/*
 * Checks the two ends of phone indexing: the commands that list phones and queue scan requests,
 * and the worker that carries out one scan. A request goes through a channel cell, which belongs
 * to an application and is filled once its monitor runs. The worker opens a catalogue in the given
 * folder, finds the phone and calls the installed scanner, and it reports failure as a
 * phone-scan:error event, so its tests read the sink. The ends are tested apart: the tests take
 * requests out of the channel themselves.
 */
#include "phone/phone_requests.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "indexer/scan_state.h"
#include "command_harness.h"
#include "fake_phone_fixture.h"
#include "phone/phone_access.h"
#include "phone/phone_state.h"

namespace kolvanet {
namespace {

using test::CommandHarness;
using test::ScopedFakePhones;

TEST(PhoneCommands, OnlinePhonesAreTheRecordedRows) {
  CommandHarness h;
  EXPECT_EQ(h.call("get_online_phones").json, "[]");
  // The underscore is a wildcard in SQL LIKE, so a loose pattern for "phone_connected_" would also
  // match phoneXconnected_Y. The row with a NULL value has no model to show and is left out.
  h.sql(
      "INSERT INTO key_value (key, value) VALUES ('phone_connected_ABC', 'X1'), ('phone_connected_N', NULL), "
      "('phoneXconnected_Y', 'not a phone row'), ('usb_connected_E盘', '1')");
  auto r = h.call("get_online_phones");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, R"([{"device_id":"ABC","model":"X1"}])");
}

TEST(PhoneCommands, IndexPhoneFilesBeforeTheMonitorRuns) {
  CommandHarness h;
  auto r = h.call("index_phone_files", R"({"deviceId":"ABC","model":"X1"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, "\"设备监控未启动，请重启应用\"");
  // The monitor is still missing here, yet the answer names the missing argument: arguments are
  // checked first.
  EXPECT_EQ(h.call("index_phone_files", R"({"deviceId":"ABC"})").json,
            "\"invalid args `model` for command `index_phone_files`: command index_phone_files missing required key "
            "model\"");
  // Once the application's monitor runs, its requests go to that monitor, and only its.
  auto channel = std::make_shared<PhoneScanChannel>();
  ASSERT_TRUE(phone_state(h.app).monitor_channel.set(channel));
  EXPECT_TRUE(h.call("index_phone_files", R"({"deviceId":"ABC","model":"X1"})").ok);
  EXPECT_EQ(channel->take_all().size(), 1u);
  CommandHarness other;
  EXPECT_FALSE(other.call("index_phone_files", R"({"deviceId":"ABC","model":"X1"})").ok);
}

TEST(PhoneCommands, RequestsQueueUntilTheChannelCloses) {
  PhoneScanChannelCell cell;
  auto channel = std::make_shared<PhoneScanChannel>();
  ASSERT_TRUE(cell.set(channel));
  // The cell is filled once. The refused channel changes nothing, and the requests below arrive in
  // the first one.
  EXPECT_FALSE(cell.set(std::make_shared<PhoneScanChannel>()));
  index_phone_files("ABC", "X1", cell);
  index_phone_files("ABC", "X1", cell);
  // Equal requests are not merged, and taking them empties the queue.
  auto taken = channel->take_all();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].device_id, "ABC");
  EXPECT_EQ(taken[1].model, "X1");
  EXPECT_TRUE(channel->take_all().empty());
  channel->close();
  try {
    index_phone_files("ABC", "X1", cell);
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "发送扫描请求失败: sending on a closed channel");
  }
}

TEST(PhoneScanWorker, UnknownPhoneEndsWithAnError) {
  CommandHarness h;
  // Puts the fake phones into the harness's application, so that the worker and the event sink
  // share one app handle.
  ScopedFakePhones fakes(h.app);
  phone_auto_scan_worker(h.app, h.dir.path(), "nope", "X1");
  // The full list is compared, so the error is the only event.
  EXPECT_EQ(h.sink->lines(),
            (std::vector<std::string>{std::string(R"(phone-scan:error {"error":")") + kPhoneNotFoundText + "\"}"}));
  // The busy flag has to come down on the failure path as well.
  EXPECT_FALSE(scan_state(h.app).busy.load());
}

TEST(PhoneScanWorker, RunsTheInstalledScannerWithItsOwnCatalogue) {
  CommandHarness h;
  ScopedFakePhones fakes(h.app);
  fakes.backend->add({{"p1", "Pixel"}, {}, {}});
  // The phone exists but no scanner is installed yet, which has an error text of its own.
  phone_auto_scan_worker(h.app, h.dir.path(), "p1", "Pixel");
  EXPECT_EQ(h.sink->lines(),
            (std::vector<std::string>{std::string(R"(phone-scan:error {"error":")") + kPhoneScanUnavailableText + "\"}"}));
  h.sink->clear();
  bool busy_inside = false;
  set_phone_scanner(h.app, [&](const std::string& id, const std::string& model, Database& db, const AppHandle& app) {
    busy_inside = scan_state(app).busy.load();
    // The worker opens its own Database object rather than sharing the harness's connection.
    EXPECT_NE(&db, h.db.get());
    app.emit("phone-scan:done", std::string(id + "/" + model));
  });
  phone_auto_scan_worker(h.app, h.dir.path(), "p1", "Pixel");
  // The scanner refers to local variables of this test, so it is removed before they go out of
  // scope.
  set_phone_scanner(h.app, nullptr);
  EXPECT_TRUE(busy_inside);
  EXPECT_FALSE(scan_state(h.app).busy.load());
  // The event comes from the scanner; the worker adds none of its own after a successful run.
  EXPECT_EQ(h.sink->lines(), (std::vector<std::string>{"phone-scan:done \"p1/Pixel\""}));
}

TEST(PhoneScanWorker, CatalogueThatCannotOpen) {
  CommandHarness h;
  test::write_file(h.dir / "not-a-folder", "x");
  // The path names a regular file, so no catalogue can be created beneath it. No fake phone was
  // added either, and the error is still the database's: the catalogue is opened before the phone
  // is looked for.
  phone_auto_scan_worker(h.app, h.dir / "not-a-folder", "p1", "Pixel");
  EXPECT_EQ(h.sink->lines(), (std::vector<std::string>{R"(phone-scan:error {"error":"数据库初始化失败"})"}));
  EXPECT_FALSE(scan_state(h.app).busy.load());
}

}  // namespace
}  // namespace kolvanet
