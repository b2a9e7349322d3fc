/*
 * Drives a device monitor by hand through a made-up set of drives, phones and a clock, and checks
 * what it announces, stores and asks for. Each test changes the World, moves its clock, calls
 * start() once and then turn(), while the rig's callbacks let the monitor read that World. Results
 * come back as event lines from the sink, rows of the key_value table, a scan abort flag and the
 * recorded scan requests. State carries over between turns, so the order of steps inside a test
 * matters.
 */
#include "phone/device_monitor.h"

#include <gtest/gtest.h>

#include "indexer/scan_state.h"
#include "command_harness.h"
#include "db/settings.h"

namespace kolvanet {
namespace {

using namespace std::chrono_literals;
using test::RecordingSink;
using test::TempDir;

// The world the monitor looks at, changed by each step of a timeline.
struct World {
  std::vector<Drive> drives;
  std::set<std::string> unreadable;  // roots whose metadata cannot be read
  // An empty list means no phone is attached; nullopt means the listing itself failed. The monitor
  // must treat the two differently.
  std::optional<std::vector<PhoneDevice>> phones = std::vector<PhoneDevice>{};
  // Moves only when a test sets it, so no test has to wait for real time.
  std::chrono::steady_clock::time_point now{};
  std::vector<std::string> scans;

  void plug(char letter, DriveKind kind) { drives.push_back({letter, std::string("/media/") + letter, kind}); }
  void unplug(char letter) {
    std::erase_if(drives, [&](const Drive& d) { return d.letter == letter; });
  }
};

// The callbacks capture this, so a rig must stay where it was built. The world and the database
// are declared before the monitor and therefore outlive it on destruction.
struct MonitorRig {
  TempDir dir;
  std::unique_ptr<Database> db = Database::open(dir.path());
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  World world;
  std::unique_ptr<DeviceMonitor> monitor;
  std::shared_ptr<AppCore> core = std::make_shared<AppCore>();

  // The monitor application's request to stop removable-drive scans.
  std::atomic<bool>& scan_abort() { return scan_state(AppHandle(core)).abort; }

  // Without with_db the monitor gets a null catalogue, yet the rig still opens one: rows() can
  // then show that nothing was written, and a test can hand it over later.
  explicit MonitorRig(bool with_db = true, bool poll_phones = false) {
    core->events = sink;
    DeviceMonitorSources s;
    s.drives = [this] { return world.drives; };
    s.root_readable = [this](const std::filesystem::path& p) { return !world.unreadable.count(p.string()); };
    s.phones = [this] { return world.phones; };
    s.now = [this] { return world.now; };
    // Records the request as "id|model" instead of scanning, so repeated requests show up as
    // repeated entries.
    s.start_scan = [this](const PhoneScanRequest& r) { world.scans.push_back(r.device_id + "|" + r.model); };
    s.poll_phones = poll_phones;
    monitor = std::make_unique<DeviceMonitor>(std::move(s), with_db ? db.get() : nullptr, AppHandle(core));
  }

  // Empties the sink as it reads, so each call returns just the events since the last one.
  std::vector<std::string> take_events() {
    auto e = sink->lines();
    sink->clear();
    return e;
  }
  std::map<std::string, std::string> rows() {
    std::map<std::string, std::string> out;
    auto c = db->conn();
    // SQLite's LIKE ignores ASCII case by default, so a key such as PHONE_CONNECTED_Z is returned
    // too.
    auto st = c->prepare("SELECT key, value FROM key_value WHERE key LIKE '%connected%'");
    while (st.step()) out[st.text(0)] = st.text(1);
    return out;
  }
};

// The x delimiter is needed because the text holds )" after the drive name, which would end a
// plain raw string early.
const char* kDetectedE =
    R"x(source:detected {"source_type":"usb","source_name":"E盘","detail":"检测到新U盘(E盘)","device_id":""})x";
const char* kRemovedE = R"(source:removed {"source_type":"usb","source_name":"E盘"})";
const char* kDetectedPixel =
    R"x(source:detected {"source_type":"phone","source_name":"Pixel 7","detail":"检测到手机设备(Pixel 7)","device_id":"mtp:18d1:4ee1:ABC"})x";
const char* kRemovedPixel = R"(source:removed {"source_type":"phone","source_name":"Pixel 7"})";

TEST(DeviceMonitor, Timeline) {
  MonitorRig rig;
  const PhoneDevice pixel{"mtp:18d1:4ee1:ABC", "Pixel 7"};
  struct Step {
    const char* what;
    // Time since the clock's zero, not since the step before.
    std::chrono::milliseconds at;
    std::function<void(World&)> change;
    bool phones_changed;
    std::vector<std::string> requests;
    std::vector<std::string> events;
    // The complete set of connection rows after the step, whereas events lists just what the step
    // itself caused.
    std::map<std::string, std::string> rows;
    bool abort;
  };
  // Drive checks fall due 2 s apart. The stick plugged in at 1000 ms therefore goes unseen until
  // 2000 ms, and the steps at 4100 and 6200 ms each lie past the next due time. From 6300 ms on no
  // drive check is due, so phone changes are noticed through phones_changed.
  std::vector<Step> steps = {
      {"fixed, remote and optical drives and an empty card reader", 0ms,
       [](World& w) {
         w.plug('C', DriveKind::Fixed);
         w.plug('D', DriveKind::Remote);
         w.plug('F', DriveKind::Cdrom);
         w.plug('G', DriveKind::Removable);
         // G is removable like a stick, but its unreadable root keeps it from being announced.
         w.unreadable.insert("/media/G");
       },
       false, {}, {}, {}, false},
      {"a stick goes in between two drive checks", 1000ms, [](World& w) { w.plug('E', DriveKind::Removable); }, false,
       {}, {}, {}, false},
      {"the drive check finds it", 2000ms, [](World&) {}, false, {}, {kDetectedE}, {{"usb_connected_E盘", "1"}}, false},
      {"it stays", 4100ms, [](World&) {}, false, {}, {}, {{"usb_connected_E盘", "1"}}, false},
      {"it goes", 6200ms, [](World& w) { w.unplug('E'); }, false, {}, {kRemovedE}, {}, true},
      {"a phone, a drive volume and a mass storage device are listed", 6300ms,
       [&](World& w) {
         // Of the three entries just the Pixel may be announced: one is named like a drive root
         // and one has a USBSTOR id.
         w.phones = std::vector<PhoneDevice>{{"vol", "E:\\"}, pixel, {"USB\\USBSTOR\\DISK&VEN", "Stick"}};
       },
       true, {}, {kDetectedPixel}, {{"phone_connected_mtp:18d1:4ee1:ABC", "Pixel 7"}}, false},
      {"a failed listing changes nothing", 6400ms, [](World& w) { w.phones.reset(); }, true, {}, {},
       {{"phone_connected_mtp:18d1:4ee1:ABC", "Pixel 7"}}, false},
      {"two requests for one phone start two scans", 6500ms, [](World&) {}, false,
       {"mtp:18d1:4ee1:ABC", "mtp:18d1:4ee1:ABC"}, {}, {{"phone_connected_mtp:18d1:4ee1:ABC", "Pixel 7"}}, false},
      {"the phone goes", 6600ms, [](World& w) { w.phones = std::vector<PhoneDevice>{}; }, true, {}, {kRemovedPixel},
       {}, false},
  };
  bool started = false;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    rig.world.now = std::chrono::steady_clock::time_point(s.at);
    s.change(rig.world);
    if (!started) {
      // The first step goes through start(), which takes no arguments, so its requests and
      // phones_changed are not passed on.
      rig.monitor->start();
      started = true;
    } else {
      std::vector<PhoneScanRequest> requests;
      for (const auto& id : s.requests) requests.push_back({id, "Pixel 7", nullptr});
      rig.monitor->turn(s.phones_changed, requests);
    }
    EXPECT_EQ(rig.take_events(), s.events);
    EXPECT_EQ(rig.rows(), s.rows);
    // Reads and clears the flag in one go; otherwise the abort raised when the stick goes would
    // still be set in the next step.
    EXPECT_EQ(rig.scan_abort().exchange(false), s.abort);
  }
  EXPECT_EQ(rig.world.scans, (std::vector<std::string>{"mtp:18d1:4ee1:ABC|Pixel 7", "mtp:18d1:4ee1:ABC|Pixel 7"}));
}

TEST(DeviceMonitor, StartRemovesStaleRowsAndAnnouncesWhatIsAttached) {
  MonitorRig rig;
  // E and B are attached, so their rows stay. Q and A are gone, and F is now a fixed drive, so
  // those rows must go. The key without a letter and the upper-case key do not count as the
  // monitor's own and must survive.
  rig.db->write_lock()->exec(
      "INSERT INTO key_value (key, value) VALUES ('usb_connected_E盘', '1'), ('usb_connected_F盘', '1'), "
      "('usb_connected_Q盘', '1'), ('usb_connected_', '1'), ('phone_connected_A', 'Old'), "
      "('phone_connected_B', 'Mate'), ('PHONE_CONNECTED_Z', 'kept'), ('auto_index', '1')");
  rig.world.plug('E', DriveKind::Removable);
  rig.world.plug('F', DriveKind::Fixed);
  rig.world.phones = std::vector<PhoneDevice>{{"B", "Mate"}};
  rig.monitor->start();
  EXPECT_EQ(rig.rows(), (std::map<std::string, std::string>{{"usb_connected_E盘", "1"},
                                                            {"usb_connected_", "1"},
                                                            {"phone_connected_B", "Mate"},
                                                            {"PHONE_CONNECTED_Z", "kept"}}));
  // Both devices are announced although their rows were already there, the drive before the phone.
  EXPECT_EQ(rig.take_events(),
            (std::vector<std::string>{
                kDetectedE,
                R"x(source:detected {"source_type":"phone","source_name":"Mate","detail":"检测到手机设备(Mate)","device_id":"B"})x"}));
  // Checked separately because rows() filters this key out.
  EXPECT_EQ(settings::get(*rig.db, "auto_index"), "1");
}

TEST(DeviceMonitor, StalePhoneRowsStayWhenTheListingFails) {
  MonitorRig rig;
  rig.db->write_lock()->exec("INSERT INTO key_value (key, value) VALUES ('phone_connected_A', 'Old')");
  // With no listing the monitor cannot tell whether phone A is gone, so its row must stay; an
  // empty list would remove it.
  rig.world.phones.reset();
  rig.monitor->start();
  EXPECT_EQ(rig.rows(), (std::map<std::string, std::string>{{"phone_connected_A", "Old"}}));
}

TEST(DeviceMonitor, WithoutACatalogueDevicesAreStillAnnounced) {
  MonitorRig rig(false);
  rig.world.plug('E', DriveKind::Removable);
  rig.monitor->start();
  rig.world.unplug('E');
  // Exactly the check interval, so the next turn looks at the drives again.
  rig.world.now += 2s;
  rig.monitor->turn(false, {});
  EXPECT_EQ(rig.take_events(), (std::vector<std::string>{kDetectedE, kRemovedE}));
  EXPECT_TRUE(rig.scan_abort().exchange(false));
  EXPECT_TRUE(rig.rows().empty());
}

// Rows that could not be written when a device was announced (the catalogue busy or not yet open)
// are written with a later check, once, without a second announcement; a device gone by then leaves none.
TEST(DeviceMonitor, RowsThatCouldNotBeWrittenAreWrittenLater) {
  MonitorRig rig(false);
  rig.world.plug('E', DriveKind::Removable);
  rig.world.plug('F', DriveKind::Removable);
  rig.monitor->start();
  EXPECT_EQ(rig.take_events().size(), 2u);
  rig.world.unplug('F');
  rig.world.now += 2s;
  rig.monitor->turn(false, {});
  // Drops the removal event of F, so that the last check of this test sees just what the turn with
  // a catalogue causes.
  rig.take_events();
  EXPECT_TRUE(rig.rows().empty());

  rig.monitor->set_database(rig.db.get());
  rig.world.now += 2s;
  rig.monitor->turn(false, {});
  // E is still attached and gets its late row; F left before the catalogue came and gets none.
  EXPECT_EQ(rig.rows(), (std::map<std::string, std::string>{{"usb_connected_E盘", "1"}}));
  EXPECT_TRUE(rig.take_events().empty());
}

TEST(DeviceMonitor, SleepsUntilTheNextDriveCheck) {
  MonitorRig rig;
  rig.monitor->start();
  EXPECT_EQ(rig.monitor->until_drive_check(), 2000ms);
  rig.world.now += 1500ms;
  EXPECT_EQ(rig.monitor->until_drive_check(), 500ms);
  rig.world.now += 1s;
  // 2500 ms have passed since the check at the start, so the wait is cut off at zero rather than
  // becoming -500 ms.
  EXPECT_EQ(rig.monitor->until_drive_check(), 0ms);
}

TEST(DeviceMonitor, PhonesAreLookedAtOnNotificationsOrWithEveryDriveCheck) {
  for (bool poll : {false, true}) {
    MonitorRig rig(true, poll);
    rig.monitor->start();
    rig.world.phones = std::vector<PhoneDevice>{{"mtp:18d1:4ee1:ABC", "Pixel 7"}};
    rig.world.now += 2s;
    // The drive check is due but no notification came: with polling the phone is found here,
    // without it the phone stays unnoticed.
    rig.monitor->turn(false, {});
    EXPECT_EQ(rig.take_events().size(), poll ? 1u : 0u) << poll;
    // The clock has not moved, so this turn tests the notification alone. With polling the phone
    // is already known and must not be announced twice.
    rig.monitor->turn(true, {});
    EXPECT_EQ(rig.take_events().size(), poll ? 0u : 1u) << poll;
  }
}

}  // namespace
}  // namespace kolvanet
