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

// The integer form of a time is the digits of its text, and orders as the text does.
TEST(Clock, TimeKeysAreTheDigitsOfTheText) {
  for (std::time_t t = 1'000'000'000; t < 1'800'000'000; t += 7'777'777) {
    EXPECT_EQ(local_time_key(t), time_text_key(local_time_text(t))) << t;
    EXPECT_LT(local_time_key(t), local_time_key(t + 1));
  }
  EXPECT_EQ(time_text_key("2024-02-29 23:59:01"), 20240229235901);
  for (const char* odd : {"", "2024-02-29", "2024-02-29T23:59:01", "2024-02-29 23:59:1x", "2024/02/29 23:59:01"})
    EXPECT_EQ(time_text_key(odd), -1) << odd;
}

}  // namespace
}  // namespace kolvanet
