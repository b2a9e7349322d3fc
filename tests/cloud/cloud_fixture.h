#pragma once
// The command harness with the cloud registry, provider addresses pointed at loopback fakes, a
// capture of error reports, and sqlite3 (the command-line tool) as an independent reader of the
// catalogue.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/background.h"
#include "base/error_report.h"
#include "cloud/cloud_manager.h"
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

class CloudHarness : public CommandHarness {
 public:
  CloudHarness() { core->state.put(std::make_shared<CloudManager>(dir.path() / "cloud_tokens")); }
  ~CloudHarness() { wait_for_background_jobs(std::chrono::seconds(30)); }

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
