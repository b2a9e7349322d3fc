/*
 * Compares what is attached now with what was announced before and turns the differences into
 * key_value rows and events. A background thread calls start() once, which also sweeps out rows
 * left by an earlier run, and then turn() in a loop that sleeps in poll until a request, a USB
 * change or the next drive check. The known devices and pending rows are kept without a lock, so
 * the monitor's methods must stay on one thread. Database trouble does not hold back
 * announcements: a row that cannot be written waits in memory for the next drive check.
 */
#include "phone/device_monitor.h"

#include <poll.h>
#include <sys/stat.h>

#include <mutex>
#include <system_error>

#include "base/background.h"
#include "indexer/scan_state.h"
#include "base/error_report.h"
#include "base/vocabulary.h"
#include "phone/phone_access.h"
#include "phone/phone_state.h"

namespace kolvanet {

namespace {

constexpr std::string_view kPhonePrefix = "phone_connected_";
constexpr std::string_view kUsbPrefix = "usb_connected_";
// Tested after each turn of the loop, so an unused connection closes at the first turn after its
// 60 seconds are over, not at the exact moment.
constexpr auto kPhoneIdle = std::chrono::seconds(60);

std::string drive_name(char letter) { return std::string(1, letter) + "盘"; }

// Keys that start exactly with a prefix free of GLOB wildcards.
std::vector<std::string> keys_with_prefix(Connection& c, std::string_view prefix) {
  // GLOB takes the underscores of the prefixes literally, where LIKE would let each match any
  // character; it also compares case-sensitively.
  auto st = c.prepare("SELECT key FROM key_value WHERE key GLOB ?1");
  st.bind(1, std::string(prefix) + "*");
  std::vector<std::string> keys;
  // The keys are gathered completely before the callers delete anything, so no DELETE runs while
  // this query is still stepping.
  while (st.step())
    if (auto k = st.opt_text(0)) keys.push_back(std::move(*k));
  return keys;
}

}  // namespace

bool is_phone_device(const PhoneDevice& device) {
  const std::string& n = device.name;
  // Matches exactly three characters such as "E:\"; a longer name is judged by the device id
  // alone.
  if (n.size() == 3 && n[1] == ':' && n[2] == '\\') return false;
  return device.device_id.find("USBSTOR") == std::string::npos;
}

DeviceMonitor::DeviceMonitor(DeviceMonitorSources sources, Database* db, AppHandle app)
    : sources_(std::move(sources)), db_(db), app_(std::move(app)) {}

void DeviceMonitor::put_row(const std::string& key, const std::string& value) {
  // Noted as pending first and struck off only after the INSERT has succeeded, so a missing
  // database or an exception leaves the row queued for retry_unwritten_rows().
  unwritten_[key] = value;
  if (!db_) return;
  try {
    auto w = db_->write_lock();
    w->execute("INSERT OR REPLACE INTO key_value (key,value) VALUES (?1,?2)", key, value);
    unwritten_.erase(key);
  } catch (const std::exception&) {
    // The announcement goes out all the same; the row is written with a later check.
  }
}

void DeviceMonitor::retry_unwritten_rows() {
  if (!db_) return;
  // Works on a copy because put_row() erases from unwritten_ on success, which would invalidate
  // the iterator of a loop over the map itself.
  const auto pending = unwritten_;
  for (const auto& [key, value] : pending) put_row(key, value);
}

void DeviceMonitor::set_database(Database* db) { db_ = db; }

void DeviceMonitor::delete_row(const std::string& key) {
  // The pending write goes too, even without a database; otherwise a later retry would bring back
  // the row of a device that has left.
  unwritten_.erase(key);
  if (!db_) return;
  try {
    auto w = db_->write_lock();
    w->execute("DELETE FROM key_value WHERE key=?1", key);
  } catch (const std::exception&) {
  }
}

void DeviceMonitor::start() {
  // The drive sweep keeps rows of drives that are removable and readable, the same test that
  // announces them here, so it does not undo the rows just written. Phones go the other way round:
  // the sweep first, then check_phones() writes a row for each attached phone.
  check_usb_drives();
  remove_stale_phone_rows();
  remove_stale_drive_rows();
  check_phones();
  last_drive_check_ = sources_.now();
}

void DeviceMonitor::turn(bool phones_changed, const std::vector<PhoneScanRequest>& requests) {
  if (phones_changed) check_phones();
  if (sources_.now() - last_drive_check_ >= kDriveInterval) {
    check_usb_drives();
    if (sources_.poll_phones) check_phones();
    // Taken after the checks, so the two seconds count from the end of one check and a slow one is
    // not followed at once by another.
    last_drive_check_ = sources_.now();
  }
  for (const auto& r : requests) sources_.start_scan(r);
}

std::chrono::milliseconds DeviceMonitor::until_drive_check() const {
  // With 500 ms gone since the last check this gives 1500; with 2300 ms gone it gives -300, which
  // is raised to 0. The clamp matters because poll() reads a negative timeout as "wait without
  // limit".
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_drive_check_ + kDriveInterval - sources_.now());
  return std::max(left, std::chrono::milliseconds(0));
}

void DeviceMonitor::check_usb_drives() {
  // Pending rows are retried before the comparison, so a row whose drive turns out to be gone
  // below is deleted after the retry and not written again.
  retry_unwritten_rows();
  auto drives = sources_.drives();
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    auto drive = find_drive(drives, letter);
    bool readable = drive && sources_.root_readable(drive->root);
    std::string name = drive_name(letter);
    if (!readable) {
      // erase() returns 1 only for a drive announced earlier, so fixed drives and unused letters
      // pass through here silently on each check.
      if (known_drives_.erase(letter)) {
        scan_state(app_).abort.store(true);
        delete_row(std::string(kUsbPrefix) + name);
        app_.emit("source:removed", SourceRemovedEvent{std::string(wire_name(SourceType::Usb)), name});
      }
    } else if (drive->kind == DriveKind::Removable && known_drives_.insert(letter).second) {
      // insert() reports true only the first time, so a drive that stays plugged in is announced
      // once; after a removal has erased its letter it is announced anew.
      put_row(std::string(kUsbPrefix) + name, "1");
      app_.emit("source:detected", SourceDetectedEvent{std::string(wire_name(SourceType::Usb)), name, "检测到新U盘(" + name + ")", ""});
    }
  }
}

void DeviceMonitor::check_phones() {
  auto listed = sources_.phones();
  if (!listed) return;  // a failed listing announces and removes nothing
  std::set<std::string> ids;
  // Holds the ids of all listed devices, not just phones; it serves only to tell which known
  // phones are no longer listed.
  for (const auto& d : *listed) ids.insert(d.device_id);
  for (const auto& d : *listed) {
    if (!is_phone_device(d) || known_phones_.count(d.device_id)) continue;
    // Recorded before the event goes out, so a device listed twice under one id is announced once.
    known_phones_.emplace(d.device_id, d.name);
    put_row(std::string(kPhonePrefix) + d.device_id, d.name);
    app_.emit("source:detected", SourceDetectedEvent{std::string(wire_name(SourceType::Phone)), d.name, "检测到手机设备(" + d.name + ")", d.device_id});
  }
  for (auto it = known_phones_.begin(); it != known_phones_.end();) {
    if (ids.count(it->first)) {
      ++it;
      continue;
    }
    // The name comes from known_phones_, since the device is no longer in the listing to ask.
    delete_row(std::string(kPhonePrefix) + it->first);
    app_.emit("source:removed", SourceRemovedEvent{std::string(wire_name(SourceType::Phone)), it->second});
    it = known_phones_.erase(it);
  }
}

void DeviceMonitor::remove_stale_phone_rows() {
  auto listed = sources_.phones();
  // A failed listing must not count as "no phones attached": it would delete the row of each
  // connected phone.
  if (!listed || !db_) return;
  std::set<std::string> ids;
  for (const auto& d : *listed)
    if (is_phone_device(d)) ids.insert(d.device_id);
  try {
    auto w = db_->write_lock();
    // Each DELETE has its own catch, so one row that fails does not keep the rest from being
    // swept.
    for (const auto& key : keys_with_prefix(*w, kPhonePrefix)) {
      if (ids.count(key.substr(kPhonePrefix.size()))) continue;
      try {
        w->execute("DELETE FROM key_value WHERE key = ?1", key);
      } catch (const DbError&) {
      }
    }
  } catch (const std::exception&) {
  }
}

void DeviceMonitor::remove_stale_drive_rows() {
  if (!db_) return;
  auto drives = sources_.drives();
  try {
    auto w = db_->write_lock();
    for (const auto& key : keys_with_prefix(*w, kUsbPrefix)) {
      if (key.size() <= kUsbPrefix.size()) continue;
      // The letter follows the 14 characters of the prefix: in "usb_connected_E盘" it is key[14],
      // 'E'. A lower-case 'e' is folded to 'E'; anything outside C to Z finds no drive and its row
      // is deleted.
      char c = key[kUsbPrefix.size()];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      std::optional<Drive> drive;
      if (c >= 'C' && c <= 'Z') drive = find_drive(drives, c);
      if (drive && drive->kind == DriveKind::Removable && sources_.root_readable(drive->root)) continue;
      try {
        w->execute("DELETE FROM key_value WHERE key=?1", key);
      } catch (const DbError&) {
      }
    }
  } catch (const std::exception&) {
  }
}

DeviceMonitorSources system_device_monitor_sources(const AppHandle& app, const std::filesystem::path& data_dir) {
  DeviceMonitorSources s;
  s.drives = [] { return current_drives(); };
  s.root_readable = [](const std::filesystem::path& root) {
    struct stat st;
    return ::stat(root.c_str(), &st) == 0;
  };
  // The backend is fetched anew on each call, so a replaced one is picked up. An exception becomes
  // "no listing", which the checks keep apart from an empty list.
  s.phones = [app]() -> std::optional<std::vector<PhoneDevice>> {
    try {
      return phone_backend(app)->list();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  s.now = [] { return std::chrono::steady_clock::now(); };
  s.start_scan = [app, data_dir](const PhoneScanRequest& r) {
    try {
      // `r` keeps the request's job (counted when the request was queued) until the scan ends.
      start_background("phone", "phone scan",
                       [app, data_dir, r] { phone_auto_scan_worker(app, data_dir, r.device_id, r.model); });
    } catch (const std::system_error&) {
      // The monitor keeps running; only this request fails.
      app.emit("phone-scan:error", PhoneScanError{"failed to spawn thread"});
    }
  };
  return s;
}

namespace {

void run_device_monitor(const AppHandle& app, const std::filesystem::path& data_dir,
                        const std::shared_ptr<PhoneScanChannel>& channel) {
  // Declared before the monitor, which holds only a raw pointer to it, so that the database is
  // destroyed after the monitor.
  std::unique_ptr<Database> db;
  try {
    db = Database::open(data_dir);
  } catch (const std::exception&) {
    // Devices are still announced; the loop opens the catalogue again and writes their rows then.
  }
  std::unique_ptr<PhoneHotplug> hotplug;
  try {
    hotplug = phone_backend(app)->watch();
  } catch (const std::exception&) {
  }
  auto sources = system_device_monitor_sources(app, data_dir);
  // Without a watcher nothing would report a phone coming or going, so phones are then listed with
  // each drive check.
  sources.poll_phones = !hotplug;
  DeviceMonitor monitor(std::move(sources), db.get(), app);
  monitor.start();
  for (;;) {
    if (!monitor.has_database()) {
      // The catalogue could not be opened at start (held by start-up work on a slow machine): try
      // again, so that the devices announced meanwhile get their rows.
      try {
        db = Database::open(data_dir);
        monitor.set_database(db.get());
      } catch (const std::exception&) {
      }
    }
    // Without a watcher the second entry is left out of the count passed to poll(). Either
    // descriptor ends the sleep early; otherwise it lasts until the next drive check.
    pollfd fds[2] = {{channel->fd(), POLLIN, 0}, {hotplug ? hotplug->fd() : -1, POLLIN, 0}};
    int rc = ::poll(fds, hotplug ? 2 : 1, static_cast<int>(monitor.until_drive_check().count()));
    bool changed = false;
    if (rc > 0 && hotplug && (fds[1].revents & POLLIN)) {
      // Pending notifications are emptied before the phones are listed. Left unread they would
      // wake poll() again at once, and one arriving during the listing still causes another check.
      hotplug->drain();
      changed = true;
    }
    // Runs after a timeout or an interrupted poll() as well; turn() decides by the clock whether
    // the drives are due.
    monitor.turn(changed, channel->take_all());
    close_idle_phones(app, kPhoneIdle);
  }
}

}  // namespace

void start_device_monitor(const AppHandle& app, const std::filesystem::path& data_dir) {
  // The application's channel is filled once: it marks the monitor as started.
  auto channel = std::make_shared<PhoneScanChannel>();
  // The set() decides between callers: only the one that fills the channel goes on to start a
  // thread. The channel stays set if the thread cannot be started, so a later call does not try
  // again.
  if (!phone_state(app).monitor_channel.set(channel)) return;
  try {
    start_service_thread("devmon", "device monitor", [app, data_dir, channel] {
      try {
        run_device_monitor(app, data_dir, channel);
      } catch (const std::exception& e) {
        report_error(std::string("[devmon] ") + e.what());
      } catch (...) {
        report_error("[devmon] unknown failure");
      }
      // Reached once the loop has ended through an exception; the channel is closed here just as
      // when the thread could not be started.
      channel->close();
    });
  } catch (const std::system_error&) {
    channel->close();
    report_error("[devmon] failed to spawn thread");
  }
}

}  // namespace kolvanet
