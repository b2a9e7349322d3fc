/*
 * Queues error and install reports under one mutex and sends them one at a time from a single
 * thread, started by the first queued item. The sender holds the mutex while choosing an item but
 * not while sending, so callers never wait for the network.
 */
#include "config/error_reporter.h"

#include "base/background.h"
#include "config/service_settings.h"

namespace kolvanet {

struct ErrorReporter::Item {
  bool install = false;
  std::string device_id;
  std::string text;  // the message, or the device name of an install report
  ServiceConfig cfg;
  std::unique_ptr<BackgroundJob> job;
};

// Raises a capacity of 0 to 1; otherwise enqueue would pop from an empty queue.
ErrorReporter::ErrorReporter(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

ErrorReporter::~ErrorReporter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // Items still waiting are discarded, because run checks stop_ before taking the next one.
  if (sender_.joinable()) sender_.join();
}

void ErrorReporter::arm(const std::string& device_id, ServiceConfig cfg) {
  std::lock_guard lock(mutex_);
  if (device_id_) return;
  device_id_ = device_id;
  cfg_ = std::move(cfg);
}

std::optional<std::string> ErrorReporter::device_id() const {
  std::lock_guard lock(mutex_);
  return device_id_;
}

void ErrorReporter::report(std::string message) {
  Item item;
  {
    // Copies the identity under the lock and releases it, since enqueue locks the same
    // non-recursive mutex.
    std::lock_guard lock(mutex_);
    if (!device_id_) return;
    item.device_id = *device_id_;
    item.cfg = cfg_;
  }
  item.text = std::move(message);
  enqueue(std::move(item), true);
}

void ErrorReporter::install_report(std::string device_id, std::string device_name, ServiceConfig cfg) {
  Item item;
  item.install = true;
  item.device_id = std::move(device_id);
  item.text = std::move(device_name);
  item.cfg = std::move(cfg);
  item.job = std::make_unique<BackgroundJob>();
  enqueue(std::move(item), false);
}

void ErrorReporter::enqueue(Item item, bool bounded) {
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    auto& queue = item.install ? installs_ : errors_;
    // With capacity 256 and 256 errors waiting, the oldest goes and the size stays 256. An item
    // being sent has already left the queue and does not count.
    if (bounded && queue.size() >= capacity_) {
      queue.pop_front();
      ++stats_.dropped;
    }
    queue.push_back(std::make_shared<Item>(std::move(item)));
    ++stats_.queued;
    // The new thread blocks in run until this lock is released. If it cannot start, sender_ stays
    // unjoinable and the next enqueue tries again.
    if (!sender_.joinable()) {
      try {
        sender_ = std::thread([this] {
          name_this_thread("error reports");
          run();
        });
        ++stats_.threads;
      } catch (const std::exception&) {
        queue.pop_back();  // no sender: the report is dropped
        return;
      }
    }
  }
  wake_.notify_one();
}

void ErrorReporter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !installs_.empty() || !errors_.empty(); });
    if (stop_) return;
    // Waiting install reports go before errors.
    auto& queue = installs_.empty() ? errors_ : installs_;
    std::shared_ptr<Item> item = std::move(queue.front());
    queue.pop_front();
    // Keeps wait_idle from taking empty queues for idle while the last item is still being sent.
    sending_ = true;
    lock.unlock();
    try {
      if (item->install) send_install_report(item->cfg, item->device_id, item->text);
      else send_crash_report(item->cfg, item->device_id, std::string(kAppVersion), item->text);
    } catch (...) {
      // A report that cannot be sent is dropped.
    }
    // Done before sending_ is cleared, so the job has ended by the time wait_idle reports idle.
    item.reset();  // ends the install report's background job
    lock.lock();
    sending_ = false;
    ++stats_.sent;
    if (installs_.empty() && errors_.empty()) idle_.notify_all();
  }
}

ErrorReporter::Stats ErrorReporter::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

bool ErrorReporter::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Gives false if the time runs out first, and true at once when nothing is pending.
  return idle_.wait_for(lock, limit, [&] { return !sending_ && installs_.empty() && errors_.empty(); });
}

ErrorReporter& error_reporter() {
  static ErrorReporter* reporter = new ErrorReporter();
  return *reporter;
}

void install_error_reporter() {
  set_error_report_sink([](std::string message) { error_reporter().report(std::move(message)); });
}

void set_report_device_id(const std::string& device_id, ServiceConfig cfg) {
  error_reporter().arm(device_id, std::move(cfg));
}

}  // namespace kolvanet
