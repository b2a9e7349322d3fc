#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/background.h"
#include "base/error_report.h"

namespace kolvanet {
namespace {

// Counts the queued jobs that were destroyed without having run.
struct Ledger {
  std::mutex mutex;
  std::condition_variable changed;
  int ran = 0;
  int dropped = 0;
};

// Held by a job: notes in the ledger whether the job ran before it was destroyed.
struct Witness {
  std::shared_ptr<Ledger> ledger;
  bool ran = false;
  ~Witness() {
    std::lock_guard lock(ledger->mutex);
    (ran ? ledger->ran : ledger->dropped)++;
    ledger->changed.notify_all();
  }
};

std::function<void()> witnessed_job(const std::shared_ptr<Ledger>& ledger) {
  auto w = std::make_shared<Witness>();
  w->ledger = ledger;
  return [w] { w->ran = true; };
}

// One thread, held by a first job; four more jobs queued behind it; then the pool is destroyed.
void stop_with_queued_jobs(WorkerPoolOptions::OnStop on_stop, const std::shared_ptr<Ledger>& ledger) {
  auto pool = std::make_unique<WorkerPool>(WorkerPoolOptions{.area = "test", .name = "test", .threads = 1,
                                                             .on_stop = on_stop});
  std::promise<void> release, started;
  auto released = release.get_future().share();
  pool->submit([&started, released] {
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  for (int i = 0; i < 4; ++i) pool->submit(witnessed_job(ledger));
  std::thread stopper([&] { pool.reset(); });
  if (on_stop == WorkerPoolOptions::OnStop::DropQueued) {
    // The queued jobs are gone before the held one ends.
    std::unique_lock lock(ledger->mutex);
    ledger->changed.wait(lock, [&] { return ledger->dropped == 4; });
  }
  release.set_value();
  stopper.join();
}

TEST(WorkerPool, StopRules) {
  auto run = std::make_shared<Ledger>();
  stop_with_queued_jobs(WorkerPoolOptions::OnStop::RunQueued, run);
  EXPECT_EQ(run->ran, 4);
  EXPECT_EQ(run->dropped, 0);

  auto drop = std::make_shared<Ledger>();
  stop_with_queued_jobs(WorkerPoolOptions::OnStop::DropQueued, drop);
  EXPECT_EQ(drop->ran, 0);
  EXPECT_EQ(drop->dropped, 4);
}

std::mutex g_reports_mutex;
std::vector<std::string> g_reports;
void record_report(std::string text) {
  std::lock_guard lock(g_reports_mutex);
  g_reports.push_back(std::move(text));
}

TEST(WorkerPool, AFailingJobIsReportedAndTheThreadGoesOn) {
  set_error_report_sink(record_report);
  std::atomic<int> after{0};
  {
    WorkerPool pool({.area = "test", .name = "test", .threads = 1});
    pool.submit([] { throw std::runtime_error("boom"); });
    pool.submit([] { throw 7; });
    pool.submit([&] { ++after; });
    pool.wait_idle();
  }
  set_error_report_sink(nullptr);
  EXPECT_EQ(after, 1);
  EXPECT_EQ(g_reports, (std::vector<std::string>{"[test] job failed: boom", "[test] job failed"}));
}

TEST(Background, CountedBeforeTheStartReturnsAndFailuresReported) {
  set_error_report_sink(record_report);
  g_reports.clear();
  std::promise<void> go;
  auto gate = go.get_future().share();
  start_background("test", "held job", [gate] { gate.wait(); });
  // The job cannot have ended: it is counted already.
  EXPECT_FALSE(wait_for_background_jobs(std::chrono::milliseconds(0)));
  start_background("test", "failing job", [] { throw std::runtime_error("boom"); });
  go.set_value();
  EXPECT_TRUE(wait_for_background_jobs(std::chrono::minutes(5)));
  set_error_report_sink(nullptr);
  EXPECT_EQ(g_reports, (std::vector<std::string>{"[test] failing job failed: boom"}));
}

}  // namespace
}  // namespace kolvanet
