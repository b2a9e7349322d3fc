/*
 * Passes phone scan requests between threads and runs the scan behind one. A request goes through
 * the cell to the channel, whose queue and eventfd change together under one mutex, so a poller
 * and the queue agree. The worker opens its own database and calls the installed scanner, or a
 * fallback that only tries to open the phone. A request that cannot be queued throws to the
 * caller, while a failed scan is told by an error event.
 */
#include "phone/phone_requests.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "base/errors.h"
#include "indexer/scan_state.h"
#include "phone/phone_access.h"
#include "phone/phone_state.h"

namespace kolvanet {

PhoneScanChannel::PhoneScanChannel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PhoneScanChannel::~PhoneScanChannel() = default;

bool PhoneScanChannel::send(PhoneScanRequest request) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  queue_.push_back(std::move(request));
  uint64_t one = 1;
  if (fd_) (void)write_all(fd_.get(), &one, sizeof one);
  return true;
}

std::vector<PhoneScanRequest> PhoneScanChannel::take_all() {
  std::lock_guard lock(mutex_);
  // One read resets the eventfd counter, however many sends raised it. The descriptor is
  // non-blocking, so an empty queue does not stall here with the mutex held.
  uint64_t count;
  if (fd_) (void)read_some(fd_.get(), &count, sizeof count);
  std::vector<PhoneScanRequest> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

// Requests still queued are dropped without a scan, along with their references to the
// BackgroundJob.
void PhoneScanChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  queue_.clear();
}

bool PhoneScanChannelCell::set(std::shared_ptr<PhoneScanChannel> channel) {
  std::lock_guard lock(mutex_);
  if (channel_) return false;
  channel_ = std::move(channel);
  return true;
}

std::shared_ptr<PhoneScanChannel> PhoneScanChannelCell::get() const {
  std::lock_guard lock(mutex_);
  return channel_;
}

std::vector<OnlinePhone> get_online_phones(Database& db) {
  auto c = db.conn();
  // GLOB matches the prefix exactly ("_" is no wildcard there, and case counts).
  auto st = c->prepare("SELECT key, value FROM key_value WHERE key GLOB 'phone_connected_*'");
  std::vector<OnlinePhone> out;
  while (st.step()) {
    auto key = st.opt_text(0);
    auto value = st.opt_text(1);
    if (!key || !value) continue;
    // The prefix "phone_connected_" is 16 characters long, so "phone_connected_ab" yields the
    // device id "ab".
    out.push_back({key->substr(16), *value});
  }
  return out;
}

void index_phone_files(const AppHandle& app, const std::string& device_id, const std::string& model) {
  index_phone_files(device_id, model, phone_state(app).monitor_channel);
}

void index_phone_files(const std::string& device_id, const std::string& model, const PhoneScanChannelCell& cell) {
  // The copied pointer keeps the channel alive outside the cell's lock. The channel may still
  // close before the send, hence the second check.
  auto channel = cell.get();
  if (!channel) throw CommandError("设备监控未启动，请重启应用");
  if (!channel->send({device_id, model, std::make_shared<BackgroundJob>()})) throw CommandError("发送扫描请求失败: sending on a closed channel");
}

namespace {

void scan_unavailable(const std::string& device_id, const std::string&, Database&, const AppHandle& app) {
  try {
    open_phone(app, device_id);
  } catch (const std::exception& e) {
    app.emit("phone-scan:error", PhoneScanError{e.what()});
    return;
  }
  app.emit("phone-scan:error", PhoneScanError{kPhoneScanUnavailableText});
}

}  // namespace

void set_phone_scanner(const AppHandle& app, PhoneScanner scanner) {
  auto& phones = phone_state(app);
  std::lock_guard lock(phones.scanner_mutex);
  phones.scanner = std::move(scanner);
}

void phone_auto_scan_worker(const AppHandle& app, const std::filesystem::path& data_dir,
                            const std::string& device_id, const std::string& model) {
  // Set before the database opens; the early return below skips the last line and so has to clear
  // it itself.
  scan_state(app).busy.store(true);
  try {
    std::unique_ptr<Database> db;
    try {
      db = Database::open(data_dir);
    } catch (const std::exception&) {
      app.emit("phone-scan:error", PhoneScanError{"数据库初始化失败"});
      scan_state(app).busy.store(false);
      return;
    }
    PhoneScanner scanner;
    {
      auto& phones = phone_state(app);
      std::lock_guard lock(phones.scanner_mutex);
      // Copied so that a long scan does not hold the mutex and block set_phone_scanner.
      scanner = phones.scanner;
    }
    if (scanner) scanner(device_id, model, *db, app);
    else scan_unavailable(device_id, model, *db, app);
  } catch (const std::exception& e) {
    app.emit("phone-scan:error", PhoneScanError{e.what()});
  }
  scan_state(app).busy.store(false);
}

}  // namespace kolvanet
