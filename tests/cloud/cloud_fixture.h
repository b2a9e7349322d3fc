#pragma once
// The command harness with the cloud registry, provider addresses pointed at loopback fakes, a
// capture of error reports, and sqlite3 (the command-line tool) as an independent reader of the
// catalogue.
#include <chrono>
#include <cstdio>
#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/background.h"
#include "base/error_report.h"
#include "cloud/cloud_manager.h"
#include "cloud/cloud_run.h"
#include "command_harness.h"
#include "db/settings.h"
#include "media_fixtures.h"

namespace kolvanet::test {

// Collects every report_error text while it lives.
class ReportCapture {
 public:
  ReportCapture() {
    std::lock_guard lock(mutex());
    texts().clear();
    set_error_report_sink([](std::string m) {
      std::lock_guard lock(mutex());
      texts().push_back(std::move(m));
    });
  }
  ~ReportCapture() { set_error_report_sink(nullptr); }
  std::vector<std::string> reports() const {
    std::lock_guard lock(mutex());
    return texts();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& texts() {
    static std::vector<std::string> t;
    return t;
  }
};

// A clock that moves only when a run sleeps: pacing, backoff and deadlines cost no real time.
class VirtualTime {
 public:
  CloudTime time() {
    auto self = state_;
    CloudTime t;
    t.now = [self] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(self->now_ms.load())); };
    t.sleep = [self](std::chrono::milliseconds d) {
      self->now_ms += d.count();
      self->slept_ms += d.count();
      ++self->sleeps;
    };
    t.jitter = [] { return 0.5; };
    return t;
  }
  int64_t slept_ms() const { return state_->slept_ms.load(); }
  int64_t sleeps() const { return state_->sleeps.load(); }
  void advance(std::chrono::milliseconds d) { state_->now_ms += d.count(); }

 private:
  struct State {
    std::atomic<int64_t> now_ms{1'000'000};
    std::atomic<int64_t> slept_ms{0};
    std::atomic<int64_t> sleeps{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Every cloud client of the test program runs on a virtual clock unless a test installs another.
inline void install_virtual_cloud_time() {
  static VirtualTime shared;
  set_cloud_run_environment_for_testing(CloudRunEnvironment{shared.time(), CloudLimits{}});
}
inline const bool kVirtualCloudTimeInstalled = (install_virtual_cloud_time(), true);

class CloudHarness : public CommandHarness {
 public:
  CloudHarness() {
    core->state.put(std::make_shared<CloudManager>(dir.path() / "cloud_tokens"));
    set_limits(CloudLimits{});
  }
  ~CloudHarness() {
    wait_for_background_jobs(std::chrono::seconds(30));
    install_virtual_cloud_time();
  }

  // The bounds of the runs started from now on, on the harness's virtual clock.
  void set_limits(CloudLimits limits) { set_cloud_run_environment_for_testing(CloudRunEnvironment{clock.time(), limits}); }

  // Starts an index command and waits for its run to end: the reply reads as the run's outcome, the
  // number of rows written, or the text of the failure that ended it. A refused start answers as it was.
  Reply run_index(std::string_view name, std::string_view args = "{}") {
    const size_t before = events_named("cloud-index:done").size();
    Reply started = call(name, args);
    if (!started.ok) return started;
    wait_for_background_jobs(std::chrono::seconds(120));
    auto done = events_named("cloud-index:done");
    if (done.size() <= before) return {false, "\"no cloud-index:done\""};
    auto d = nlohmann::json::parse(done.back());
    if (!d["error"].is_null()) return {false, d["error"].dump()};
    return {true, std::to_string(d["total"].get<uint64_t>())};
  }
  // The last "cloud-index:done" payload.
  nlohmann::json last_done() const {
    auto done = events_named("cloud-index:done");
    return done.empty() ? nlohmann::json() : nlohmann::json::parse(done.back());
  }

  VirtualTime clock;

  void setting(const std::string& key, const std::string& value) { settings::put(*db, key, value); }

  // One value through the sqlite3 tool (its first output line).
  std::string sqlite(const std::string& query) {
    std::string out = output_of("sqlite3 " + test::quoted(dir.path() / "kolvanet.db") + " " +
                               test::quoted(std::filesystem::path(query)));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  // The events of one name, payloads in order.
  std::vector<std::string> events_named(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, p] : sink->events())
      if (n == name) out.push_back(p);
    return out;
  }
};

}  // namespace kolvanet::test
