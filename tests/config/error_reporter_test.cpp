/*
 * Runs an ErrorReporter against a loopback fake service to check when reports are dropped, queued
 * and sent. Nothing leaves before arm() supplies a device id and a service configuration; after
 * that one sender thread drains a bounded queue. Sending is asynchronous, so each test calls
 * wait_idle() before it reads the counters of the burst or the requests the service saw.
 */
#include "config/error_reporter.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <thread>

#include "loopback_server.h"

namespace kolvanet {
namespace {

using namespace std::chrono_literals;

TEST(ErrorReporter, DropsEverythingUntilArmed) {
  test::FakeService s;
  ErrorReporter r(16);
  for (int i = 0; i < 100; ++i) r.report("[ai] early " + std::to_string(i));
  EXPECT_EQ(r.stats().threads, 0u);  // not even the sender starts
  EXPECT_EQ(r.stats().queued, 0u);
  EXPECT_EQ(s.count(), 0u);

  ServiceConfig cfg{s.base(), s.key(), {}, nullptr};
  r.arm("0123456789abcdef", cfg);
  r.arm("ffffffffffffffff", cfg);  // the first id stays
  // This is the sole request expected, so it also proves that the 100 earlier reports were not
  // kept for sending after arm().
  r.report("");
  ASSERT_TRUE(r.wait_idle(10s));
  auto seen = s.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "{\"device_id\":\"0123456789abcdef\",\"version\":\"1.8.0\",\"message\":\"\"}");
  EXPECT_TRUE(seen[0].signature_ok);
}

TEST(ErrorReporter, BurstUsesOneSenderAndKeepsTheNewest) {
  test::FakeService s;
  constexpr size_t kBound = 64;
  constexpr int kBurst = 10000;
  ErrorReporter r(kBound);
  r.arm("0123456789abcdef", ServiceConfig{s.base(), s.key(), {}, nullptr});
  for (int i = 0; i < kBurst; ++i) r.report("[dedup] burst " + std::to_string(i));
  ASSERT_TRUE(r.wait_idle(60s));
  auto stats = r.stats();
  EXPECT_EQ(stats.threads, 1u);  // one sender, never a thread per report
  EXPECT_EQ(stats.queued, static_cast<uint64_t>(kBurst));
  EXPECT_EQ(stats.sent + stats.dropped, static_cast<uint64_t>(kBurst));
  // With 10000 reports and a bound of 64, no more than 9936 may be dropped.
  EXPECT_LE(stats.dropped, static_cast<uint64_t>(kBurst) - kBound);  // at most the overflow is lost
  EXPECT_EQ(s.count(), stats.sent);
  // The newest reports are never the ones dropped.
  auto seen = s.seen();
  EXPECT_NE(seen.back().body.find("burst " + std::to_string(kBurst - 1)), std::string::npos);
  for (const auto& x : seen) EXPECT_TRUE(x.signature_ok);
}

TEST(ErrorReporter, InstallReportsAreNeverPushedOut) {
  test::FakeService s;
  ErrorReporter r(2);
  ServiceConfig cfg{s.base(), s.key(), {}, nullptr};
  r.arm("0123456789abcdef", cfg);
  // Fifty reports against a bound of 2 can fill the queue before the install report joins it.
  for (int i = 0; i < 50; ++i) r.report("x");
  r.install_report("0123456789abcdef", "box", cfg);
  ASSERT_TRUE(r.wait_idle(30s));
  int installs = 0;
  for (const auto& x : s.seen()) installs += x.path == "/install/report";
  EXPECT_EQ(installs, 1);
}

}  // namespace
}  // namespace kolvanet
