#include "dev_tools.h"

std::optional<int> run_dev_tool(const std::vector<std::string>& args) {
  (void)args;
  return std::nullopt;
}

std::string dev_tools_usage() { return ""; }
