// kolvanet-dev: runs Kolvanet's commands against a data directory without a window.
//
//   kolvanet-dev [--data-dir DIR] invoke NAME 'JSON' [--events] [--wait SECONDS] [--monitor]
//   kolvanet-dev [--data-dir DIR] monitor --seconds N
//   kolvanet-dev [--data-dir DIR] session [--events] [--monitor]   (commands from standard input)
//   kolvanet-dev commands [--json]   (the registered commands; --json: each with its arguments' names and types)
//
// Prints the reply as JSON (exit 0), or the error text (exit 1); arguments that are not a JSON object
// exit 2 without running anything, as does a wrong command line (--help prints the usage, exit 0).
// Every line is written whole (printing_sink.h). With --events, each event is printed
// as one line {"event":NAME,"payload":…}; with --wait, it stays up to SECONDS after the reply so
// events of background work that the command started are printed too. --monitor starts the device
// monitor first, as the window does (phone scan requests need it). `monitor` runs the device monitor
// alone for N seconds and prints its events. `session` runs several commands in one process, so that
// what a command keeps in memory (the duplicate groups of a run) is there for the next: each input
// line is "NAME [JSON]", "wait SECONDS" to let background work end, or "sleep SECONDS"; each reply is printed on a
// line of its own ("error: TEXT" for a failure).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_http.h"
#include "base/background.h"
#include "commands/dispatcher.h"
#include "app/startup.h"
#include "dev_tools.h"
#include "phone/device_monitor.h"
#include "printing_sink.h"
#include "platform/data_dir.h"

using namespace kolvanet;

namespace {

int usage(bool asked = false) {
  std::fprintf(asked ? stdout : stderr,
               "usage: kolvanet-dev [--data-dir DIR] invoke NAME 'JSON' [--events] [--wait SECONDS] [--monitor]\n"
               "       kolvanet-dev [--data-dir DIR] monitor --seconds N\n"
               "       kolvanet-dev [--data-dir DIR] session [--events] [--monitor]\n"
               "       kolvanet-dev [--data-dir DIR] commands [--json]\n%s",
               dev_tools_usage().c_str());
  return asked ? 0 : 2;
}

// Prepares the application as the window does, with events going to standard output.
std::optional<AppHandle> prepare(bool events) {
  StartupOptions opts;
  auto start = prepare_application(opts);
  if (start.exit_code != 0) {
    std::fprintf(stderr, "%s\n", start.error.c_str());
    std::exit(start.exit_code);
  }
  start.core->events = std::make_shared<PrintingSink>(events);
  const AppHandle app(start.core);
  install_test_stand_ins(app);
  return app;
}

int monitor(double seconds) {
  AppHandle app = *prepare(true);
  start_device_monitor(app, data_dir());
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
  std::cout.flush();
  std::_Exit(0);
}

int invoke(const std::string& name, const std::string& json, bool events, double wait_seconds, bool with_monitor) {
  const auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    std::fprintf(stderr, "the arguments must be a JSON object: %s\n", json.c_str());
    return 2;
  }
  AppHandle app = *prepare(events);
  if (with_monitor) start_device_monitor(app, data_dir());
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
    print_line(reply);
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

int session(bool events, bool with_monitor) {
  AppHandle app = *prepare(events);
  if (with_monitor) start_device_monitor(app, data_dir());
  Dispatcher dispatcher(command_table(), app);
  std::string line;
  bool all_ok = true;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string name = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (name.empty() || name[0] == '#') continue;
    if (name == "sleep") {  // for work of the device monitor, which is not counted
      std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(std::atof(rest.c_str()) * 1000)));
      continue;
    }
    if (name == "wait") {
      wait_for_background_jobs(std::chrono::milliseconds(static_cast<long long>(std::atof(rest.c_str()) * 1000)));
      continue;
    }
    std::promise<std::pair<bool, std::string>> promise;
    auto future = promise.get_future();
    if (!dispatcher.invoke_dispatch(name, CallArgs::parse(rest.empty() ? "{}" : rest),
                                    [&](bool ok, std::string reply) { promise.set_value({ok, std::move(reply)}); })) {
      print_line("error: " + unknown_command_text(name));
      all_ok = false;
      continue;
    }
    auto [ok, reply] = future.get();
    // Replies go through the same lock as the event lines, so neither cuts into the other.
    if (ok) {
      print_line(reply);
    } else {
      auto text = nlohmann::json::parse(reply, nullptr, false);
      print_line("error: " + (text.is_string() ? text.get<std::string>() : reply));
      all_ok = false;
    }
  }
  wait_for_background_jobs(std::chrono::seconds(60));
  std::cout.flush();
  std::_Exit(all_ok ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  // The developer may point the cloud clients at loopback stand-ins through the cloud_*_host settings.
  allow_cloud_host_overrides();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string data;
  if (args.size() >= 2 && args[0] == "--data-dir") {
    data = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (!data.empty()) set_data_dir(data);
  if (args.empty()) return usage();
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") return usage(true);

  if (args[0] == "invoke") {
    if (args.size() < 2) return usage();
    std::string name = args[1];
    std::string json = "{}";
    bool events = false;
    bool with_monitor = false;
    double wait = 0;
    for (size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--events") events = true;
      else if (args[i] == "--monitor") with_monitor = true;
      else if (args[i] == "--wait" && i + 1 < args.size()) wait = std::atof(args[++i].c_str());
      else json = args[i];
    }
    return invoke(name, json, events, wait, with_monitor);
  }
  if (args[0] == "monitor") {
    if (args.size() != 3 || args[1] != "--seconds") return usage();
    return monitor(std::atof(args[2].c_str()));
  }
  if (args[0] == "session") {
    bool events = false, with_monitor = false;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--events") events = true;
      else if (args[i] == "--monitor") with_monitor = true;
      else return usage();
    }
    return session(events, with_monitor);
  }
  if (args[0] == "commands") {
    if (args.size() == 2 && args[1] == "--json") {
      print_line(command_table().manifest_json());
      return 0;
    }
    if (args.size() != 1) return usage();
    for (const auto& n : command_table().names()) print_line(n);
    return 0;
  }
  if (auto rc = run_dev_tool(args)) return *rc;
  return usage();
}
