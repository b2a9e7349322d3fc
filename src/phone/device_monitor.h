#pragma once
// The device monitor: one background thread that announces removable drives and phones as they come
// and go. Each arrival is recorded in key_value ("usb_connected_" + drive name = "1",
// "phone_connected_" + device id = model) and announced with "source:detected"; each removal deletes
// the row and is announced with "source:removed"; a removable drive that goes away raises the application's ScanState::abort.
// The monitor also starts one phone scan thread per request that arrives on its application's channel
// (PhoneState::monitor_channel).
//
// Drives are looked at about every 2 s (the drive table); phones whenever udev reports a USB device
// coming or going (or with every drive check when the backend has no notifications). The checks are
// methods of DeviceMonitor over injected sources, so tests drive them without threads.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "base/json_writer.h"
#include "db/database.h"
#include "phone/phone_requests.h"
#include "platform/drive_table.h"
#include "platform/phone_backend.h"

namespace kolvanet {

struct SourceDetectedEvent {
  std::string source_type;  // "usb" or "phone"
  std::string source_name;  // "E盘", or the phone's name
  std::string detail;       // the text shown to the user
  std::string device_id;    // the phone's id; empty for a drive
  KV_FIELDS(source_type, source_name, detail, device_id)
};

struct SourceRemovedEvent {
  std::string source_type;
  std::string source_name;
  KV_FIELDS(source_type, source_name)
};

// False for devices that are listed like phones but are not: a drive volume ("E:\") or a USB mass
// storage device (an id containing "USBSTOR").
bool is_phone_device(const PhoneDevice& device);

struct DeviceMonitorSources {
  using Clock = std::chrono::steady_clock;
  std::function<std::vector<Drive>()> drives;                        // the drive table now
  std::function<bool(const std::filesystem::path&)> root_readable;   // whether a root's metadata reads
  std::function<std::optional<std::vector<PhoneDevice>>()> phones;   // none when the listing failed
  std::function<Clock::time_point()> now;
  std::function<void(const PhoneScanRequest&)> start_scan;           // starts one scan thread
  bool poll_phones = false;  // look at phones with every drive check (no change notifications)
};

// The sources of the running application: the drive table, the phone backend, the steady clock and
// a detached thread per scan request running phone_auto_scan_worker.
DeviceMonitorSources system_device_monitor_sources(const AppHandle& app, const std::filesystem::path& data_dir);

class DeviceMonitor {
 public:
  static constexpr std::chrono::seconds kDriveInterval{2};

  // `db` may be null (the catalogue could not be opened): devices are then announced without rows.
  DeviceMonitor(DeviceMonitorSources sources, Database* db, AppHandle app);

  // The start: drives, stale rows of phones and drives, phones; then the drive clock starts.
  void start();
  // One turn of the loop: phones when they may have changed, drives when their interval has passed,
  // then the scan requests (two requests start two scans).
  void turn(bool phones_changed, const std::vector<PhoneScanRequest>& requests);
  // How long the loop may sleep before the next drive check is due.
  std::chrono::milliseconds until_drive_check() const;

  void check_usb_drives();
  void check_phones();

  // Hands over the catalogue once it could be opened; the rows of devices already announced are
  // written with the next check.
  void set_database(Database* db);
  bool has_database() const { return db_ != nullptr; }

 private:
  void remove_stale_phone_rows();
  void remove_stale_drive_rows();
  // Writes the row, or keeps it for the next check when the catalogue cannot take it now (busy on a
  // slow machine, or not open yet): a device announced once must not stay without its row.
  void put_row(const std::string& key, const std::string& value);
  void retry_unwritten_rows();
  void delete_row(const std::string& key);

  DeviceMonitorSources sources_;
  Database* db_;
  AppHandle app_;
  std::set<char> known_drives_;
  std::map<std::string, std::string> known_phones_;  // device id → name as announced
  std::map<std::string, std::string> unwritten_;     // rows still to write: key → value
  DeviceMonitorSources::Clock::time_point last_drive_check_{};
};

// Starts the application's monitor thread once (later calls do nothing): opens its own Database on the
// data directory, fills the application's channel (PhoneState::monitor_channel) and runs the loop
// until the process ends.
void start_device_monitor(const AppHandle& app, const std::filesystem::path& data_dir);

}  // namespace kolvanet
