#pragma once
// Phone scan requests: `index_phone_files` hands (device id, model) to the device monitor through
// the channel in the phones' state (PhoneState::monitor_channel); the monitor starts
// `phone_auto_scan_worker` on a thread of its own for each request. The worker marks a scan as busy,
// opens its own Database and runs the phone scanner that the scan code installs with
// `set_phone_scanner`.
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "base/background.h"
#include "base/json_writer.h"
#include "db/database.h"
#include "platform/unix_io.h"

namespace kolvanet {

struct PhoneScanRequest {
  std::string device_id;
  std::string model;
  // Counts the request as background work from the moment it is queued until its scan ends.
  std::shared_ptr<BackgroundJob> job;
};

// An unbounded queue of requests with an eventfd that is readable while requests wait, so the
// monitor's poll() wakes for them. Once closed (the monitor ended), sending fails.
class PhoneScanChannel {
 public:
  PhoneScanChannel();
  ~PhoneScanChannel();
  PhoneScanChannel(const PhoneScanChannel&) = delete;
  PhoneScanChannel& operator=(const PhoneScanChannel&) = delete;

  // False when the channel is closed.
  bool send(PhoneScanRequest request);
  std::vector<PhoneScanRequest> take_all();
  void close();
  int fd() const { return fd_.get(); }

 private:
  std::mutex mutex_;
  std::deque<PhoneScanRequest> queue_;
  bool closed_ = false;
  UniqueFd fd_;  // an eventfd
};

// A set-once cell for the sending end.
class PhoneScanChannelCell {
 public:
  // False (and nothing changes) when the cell is already filled.
  bool set(std::shared_ptr<PhoneScanChannel> channel);
  std::shared_ptr<PhoneScanChannel> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<PhoneScanChannel> channel_;
};

struct OnlinePhone {
  std::string device_id;
  std::string model;
  KV_FIELDS(device_id, model)
};

struct PhoneScanError {
  std::string error;
  KV_FIELDS(error)
};

// The phones that the device monitor has recorded as attached.
std::vector<OnlinePhone> get_online_phones(Database& db);
// Queues a scan request on the application's device monitor (PhoneState::monitor_channel), or on
// `cell`; throws CommandError when the monitor has not started or has ended.
void index_phone_files(const AppHandle& app, const std::string& device_id, const std::string& model);
void index_phone_files(const std::string& device_id, const std::string& model, const PhoneScanChannelCell& cell);

// Scans one phone into the catalogue; its outcome goes to the page as "phone-scan:" events.
using PhoneScanner =
    std::function<void(const std::string& device_id, const std::string& model, Database& db, const AppHandle& app)>;
// The scan code installs the scanner here. Until then a request opens the phone (so that a phone that
// cannot be opened reports why) and ends with "phone-scan:error" kPhoneScanUnavailableText.
void set_phone_scanner(const AppHandle& app, PhoneScanner scanner);
inline constexpr const char* kPhoneScanUnavailableText = "手机扫描功能尚未启用";

// The body of one request's thread.
void phone_auto_scan_worker(const AppHandle& app, const std::filesystem::path& data_dir,
                            const std::string& device_id, const std::string& model);

}  // namespace kolvanet
