#pragma once
// A temporary data folder with a catalogue, the real command table, an AI engine on the data
// folder's models folder, recorded events and reports, and process flags reset around each test.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "ai/ai_engine.h"
#include "base/background.h"
#include "base/error_report.h"
#include "command_harness.h"

namespace kolvanet::test {

inline std::mutex g_ai_reports_mutex;
inline std::vector<std::string> g_ai_reports;
inline void record_ai_report(std::string message) {
  std::lock_guard lock(g_ai_reports_mutex);
  g_ai_reports.push_back(std::move(message));
}

// The complete models folder of the colour models (tests/ai/make_models.py).
inline std::filesystem::path colour_models() { return std::filesystem::path(KOLVANET_TEST_MODELS_DIR) / "colour"; }

class AiFixture : public ::testing::Test, public CommandHarness {
 public:
  AiFixture() {
    models = dir.path() / "models";
    engine = std::make_shared<AiEngine>(models.string());
    core->state.put<AiEngine>(engine);
    {
      std::lock_guard lock(g_ai_reports_mutex);
      g_ai_reports.clear();
    }
    set_error_report_sink(record_ai_report);
  }
  ~AiFixture() {
    wait_for_background_jobs(std::chrono::seconds(60));
    set_error_report_sink(nullptr);
  }
  // Copies the colour models into the models folder, all but `except`.
  void put_models(const std::string& except = "") {
    std::filesystem::create_directories(models);
    for (const auto& e : std::filesystem::directory_iterator(colour_models()))
      if (e.path().filename() != except) std::filesystem::copy_file(e.path(), models / e.path().filename());
  }
  // Waits for the load threads (a guard against a hang, not a timed assertion).
  void settle() { ASSERT_TRUE(wait_for_background_jobs(std::chrono::seconds(60))); }
  std::vector<std::string> reports() const {
    std::lock_guard lock(g_ai_reports_mutex);
    return g_ai_reports;
  }
  std::vector<std::string> events_named(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, p] : sink->events())
      if (n == name) out.push_back(p);
    return out;
  }

  std::filesystem::path models;
  std::shared_ptr<AiEngine> engine;
};

}  // namespace kolvanet::test
