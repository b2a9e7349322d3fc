/*
 * Checks which addresses the window may show, by scheme and host.
 */
#include "shell/web_window.h"

#include <gtest/gtest.h>

namespace kolvanet {
namespace {

TEST(WebWindow, OnlyTheAppSchemeMayBeShown) {
  // The host must end right after "app", so "apple", "appx" and "app.evil" are refused although
  // they share the prefix.
  const std::pair<const char*, bool> cases[] = {
      {"kolvanet://app/", true},          {"kolvanet://app", true},
      {"kolvanet://app/search?q=1", true}, {"kolvanet://apple/", false},
      {"kolvanet://app.evil/", false},    {"kolvanet://appx", false},
      {"https://app/", false},            {"file:///etc/passwd", false},
      {"about:blank", false},             {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(is_app_url(url), ok) << url;
}

}  // namespace
}  // namespace kolvanet
