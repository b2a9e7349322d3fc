#pragma once
// Failures that the user does not wait for. A text begins with its area tag ("[startup] …"). Nothing
// is sent until the device identity arms the reporter (REPORT_IDENTITY); after that each text is
// queued for one sender thread, which posts it to the maker's service as an error report. The queue is
// bounded: when it is full the oldest waiting report is dropped. No thread per report, no retry, no
// console output. The install report travels through the same sender.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error_report.h"
#include "config/service_client.h"

namespace kolvanet {

class ErrorReporter {
 public:
  static constexpr size_t kDefaultCapacity = 256;
  explicit ErrorReporter(size_t capacity = kDefaultCapacity);
  ~ErrorReporter();  // stops the sender after its current send
  ErrorReporter(const ErrorReporter&) = delete;
  ErrorReporter& operator=(const ErrorReporter&) = delete;

  // Fills the identity once; later calls keep the first device id and configuration.
  void arm(const std::string& device_id, ServiceConfig cfg);
  std::optional<std::string> device_id() const;
  // Queues an error report when armed; drops it otherwise. Never blocks on the network.
  void report(std::string message);
  // Queues an install report (never dropped by the bound). Counts as a background job until sent.
  void install_report(std::string device_id, std::string device_name, ServiceConfig cfg);

  struct Stats {
    uint64_t queued = 0;   // reports accepted into the queue
    uint64_t dropped = 0;  // reports pushed out of a full queue
    uint64_t sent = 0;     // sends finished (successful or not)
    uint64_t threads = 0;  // sender threads started (one for the process)
  };
  Stats stats() const;
  // Waits until the queue is empty and no send is running, or the time is up.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  struct Item;
  void enqueue(Item item, bool bounded);
  void run();

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::optional<std::string> device_id_;
  ServiceConfig cfg_;
  std::deque<std::shared_ptr<Item>> installs_;
  std::deque<std::shared_ptr<Item>> errors_;
  bool sending_ = false;
  bool stop_ = false;
  Stats stats_;
  std::thread sender_;  // started with the first queued item
};

// The process-wide reporter (never destroyed, so its sender may outlive static destruction).
ErrorReporter& error_reporter();

// Makes report_error (base/error_report.h) feed the process-wide reporter. Called once at start-up.
void install_error_reporter();
// Arms the process-wide reporter with this machine's device id.
void set_report_device_id(const std::string& device_id, ServiceConfig cfg);

}  // namespace kolvanet
