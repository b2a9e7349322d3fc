#include "base/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kolvanet {
namespace {

std::string reference(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The quarter-hour cache must agree with the C library everywhere, across zone offsets of whole,
// half and quarter hours and across daylight-saving changes.
TEST(Clock, LocalTimeTextAgreesWithTheLibrary) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  for (const char* zone : {"UTC", "Asia/Shanghai", "Asia/Kathmandu", "America/St_Johns", "Europe/Berlin",
                           "Australia/Lord_Howe"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    // Two spring-forward/fall-back seasons in steps that hit every minute boundary, plus old dates.
    for (std::time_t t = 1'711'000'000; t < 1'731'000'000; t += 4'987) ASSERT_EQ(local_time_text(t), reference(t)) << zone << " " << t;
    for (std::time_t t : {0L, 59L, 899L, 900L, 946'684'799L, 4'102'444'800L}) EXPECT_EQ(local_time_text(t), reference(t)) << zone;
  }
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace kolvanet
