// kolvanet-dev: runs Kolvanet's commands against a data directory without a window.
//
//   kolvanet-dev [--data-dir DIR] invoke NAME 'JSON' [--events] [--wait SECONDS]
//
// Prints the reply as JSON (exit 0), or the error text (exit 1). With --events, each event is printed
// as one line {"event":NAME,"payload":…}; with --wait, it stays up to SECONDS after the reply so
// events of background work that the command started are printed too.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "app/background.h"
#include "app/dispatcher.h"
#include "app/startup.h"
#include "dev_tools.h"
#include "printing_sink.h"
#include "platform/data_dir.h"

using namespace kolvanet;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: kolvanet-dev [--data-dir DIR] invoke NAME 'JSON' [--events] [--wait SECONDS]\n"
               "       kolvanet-dev [--data-dir DIR] commands\n%s",
               dev_tools_usage().c_str());
  return 2;
}

int invoke(const std::string& name, const std::string& json, bool events, double wait_seconds) {
  StartupOptions opts;
  auto start = prepare_application(opts);
  if (start.exit_code != 0) {
    std::fprintf(stderr, "%s\n", start.error.c_str());
    return start.exit_code;
  }
  start.core->events = std::make_shared<PrintingSink>(events);
  AppHandle app(start.core);
  Dispatcher dispatcher(command_table(), app);

  std::promise<std::pair<bool, std::string>> promise;
  auto future = promise.get_future();
  bool known = dispatcher.invoke_dispatch(name, CallArgs::parse(json), [&](bool ok, std::string reply) {
    promise.set_value({ok, std::move(reply)});
  });
  if (!known) {
    std::fprintf(stderr, "%s\n", unknown_command_text(name).c_str());
    return 1;
  }
  auto [ok, reply] = future.get();
  if (ok) {
    std::cout << reply << std::endl;
  } else {
    auto text = nlohmann::json::parse(reply, nullptr, false);
    std::cerr << (text.is_string() ? text.get<std::string>() : reply) << std::endl;
  }
  if (wait_seconds > 0)
    wait_for_background_jobs(std::chrono::milliseconds(static_cast<long long>(wait_seconds * 1000)));
  std::cout.flush();
  // Endless background workers are not waited for, as when the window closes.
  std::_Exit(ok ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string data;
  if (args.size() >= 2 && args[0] == "--data-dir") {
    data = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (!data.empty()) set_data_dir(data);
  if (args.empty()) return usage();

  if (args[0] == "invoke") {
    if (args.size() < 2) return usage();
    std::string name = args[1];
    std::string json = "{}";
    bool events = false;
    double wait = 0;
    for (size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--events") events = true;
      else if (args[i] == "--wait" && i + 1 < args.size()) wait = std::atof(args[++i].c_str());
      else json = args[i];
    }
    return invoke(name, json, events, wait);
  }
  if (args[0] == "commands") {
    for (const auto& n : command_table().names()) std::cout << n << "\n";
    return 0;
  }
  if (auto rc = run_dev_tool(args)) return *rc;
  return usage();
}
