#pragma once
// Developer sub-commands beyond `invoke` (exif, phone …), each in its own file in tools/.
#include <optional>
#include <string>
#include <vector>

#include "base/app_handle.h"

// Runs a sub-command named by args[0]; none when no sub-command has that name.
std::optional<int> run_dev_tool(const std::vector<std::string>& args);
std::string dev_tools_usage();
// Test builds: puts the stand-ins the environment names in place in the application (KOLVANET_FAKE_PHONES:
// the fake phones of that folder). Release builds hold no stand-in and do nothing.
void install_test_stand_ins(const kolvanet::AppHandle& app);
