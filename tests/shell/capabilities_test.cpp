/*
 * Pins down which facility commands the main window may call. The first test walks the whole grant
 * table and checks its shape, and the others put single calls to the check with different
 * commands, windows and origins. A call passes when its name is granted for that window and a
 * local origin; otherwise the check returns the text of the refusal.
 */
#include "shell/capabilities.h"

#include <gtest/gtest.h>

#include <map>

namespace kolvanet {
namespace {

TEST(Capabilities, MainWindowGrantsTheFacilityCommandsByFacility) {
  const auto& caps = main_window_capabilities();
  // Equals the sum of the counts per facility listed below, so a new grant means changing both.
  EXPECT_EQ(caps.allow.size(), 102u);
  std::map<std::string, int> by_facility;
  for (const auto& [name, grants] : caps.allow) {
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    // Cuts the facility out of the name: in "plugin:window|close" the bar is at 13, so 6
    // characters from position 7 give "window".
    by_facility[name.substr(7, name.find('|') - 7)]++;
    // An empty grant list would let the loop below pass without checking anything.
    ASSERT_FALSE(grants.empty());
    for (const auto& g : grants) {
      EXPECT_TRUE(g.local_origin);
      EXPECT_EQ(g.windows, std::vector<std::string>{"main"});
    }
  }
  const std::map<std::string, int> want = {{"app", 8},    {"event", 4},    {"image", 5},   {"menu", 22},
                                           {"path", 8},   {"resources", 1}, {"opener", 1}, {"tray", 12},
                                           {"updater", 4}, {"webview", 4},  {"window", 33}};
  EXPECT_EQ(by_facility, want);
}

TEST(Capabilities, CallsAreCheckedAgainstTheGrants) {
  const auto& caps = main_window_capabilities();
  // Grants are per command: "close" is allowed while "minimize" of the same facility is not.
  const std::pair<const char*, bool> cases[] = {
      {"plugin:window|close", true},          {"plugin:window|set_size", true},
      {"plugin:window|set_fullscreen", true}, {"plugin:window|title", true},
      {"plugin:event|listen", true},          {"plugin:event|unlisten", true},
      {"plugin:opener|open_url", true},       {"plugin:updater|check", true},
      {"plugin:updater|download_and_install", true},
      {"plugin:window|minimize", false},      {"plugin:window|toggle_maximize", false},
      {"plugin:window|maximize", false},      {"plugin:window|set_title", false},
      {"plugin:window|start_dragging", false}, {"plugin:window|set_position", false},
      {"plugin:shell|execute", false},        {"plugin:fs|read_file", false},
  };
  for (const auto& [name, ok] : cases) {
    auto r = check_facility_call(caps, name, "main", true);
    if (ok) EXPECT_EQ(r, std::nullopt) << name;
    else EXPECT_EQ(r, "Command " + std::string(name) + " not allowed by ACL") << name;
  }
  // A granted command is still refused when either the origin or the window is wrong.
  EXPECT_EQ(check_facility_call(caps, "plugin:window|close", "main", false),
            "Command plugin:window|close not allowed by ACL");  // a remote page
  EXPECT_EQ(check_facility_call(caps, "plugin:window|close", "other", true),
            "Command plugin:window|close not allowed by ACL");
}

TEST(Capabilities, OnlyFacilityNamesAreChecked) {
  EXPECT_TRUE(is_facility_command("plugin:window|close"));
  EXPECT_FALSE(is_facility_command("get_sources"));
  EXPECT_FALSE(is_facility_command("search"));
}

}  // namespace
}  // namespace kolvanet
