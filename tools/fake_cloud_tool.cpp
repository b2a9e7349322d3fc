// kolvanet-dev fake-cloud (test builds only): serves the loopback fakes of the cloud drives
// (tests/cloud/fake_cloud.h) with a scripted tree and points the data directory's provider address
// settings at them, so that `kolvanet-dev invoke index_baidu_files …`, the window of a test build and
// the browser tests talk to them instead of the real providers.
//
//   kolvanet-dev [--data-dir DIR] fake-cloud [--files N] [--seconds S]
//   kolvanet-dev [--data-dir DIR] fake-cloud --forget
//
// Prints one JSON line with each fake's address and the credential it accepts, then serves until
// SIGINT/SIGTERM (or S seconds). --forget removes the address settings again.
#if KOLVANET_TEST_BRIDGE
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cloud/fake_cloud.h"
#include "cloud/cloud_http.h"
#include "db/database.h"
#include "db/settings.h"
#include "dev_tools.h"
#include "platform/data_dir.h"

using namespace kolvanet;

int run_fake_cloud_tool(const std::vector<std::string>& args) {
  int files = 60;
  double seconds = 0;
  bool forget = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--files" && i + 1 < args.size()) files = std::atoi(args[++i].c_str());
    else if (args[i] == "--seconds" && i + 1 < args.size()) seconds = std::atof(args[++i].c_str());
    else if (args[i] == "--forget") forget = true;
    else {
      std::cerr << "usage: kolvanet-dev [--data-dir DIR] fake-cloud [--files N] [--seconds S] | --forget\n";
      return 2;
    }
  }
  auto db = Database::open(data_dir());
  const char* keys[] = {kBaiduHostKey, kAliAuthHostKey, kAliUserHostKey, kAliApiHostKey,
                        kAliWebOriginKey, kWeiyunHostKey, kWeiyunOriginKey};
  if (forget) {
    for (const char* k : keys) settings::remove(*db, k);
    return 0;
  }

  // Signals are taken by sigtimedwait below, never by a handler.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  test::FakeCloud fakes(test::FakeTree::three_levels(files));
  for (const auto& [key, value] : fakes.settings()) settings::put(*db, key, value);
  db.reset();
  std::cout << fakes.description().dump() << std::endl;

  timespec limit{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
  if (seconds > 0) sigtimedwait(&set, nullptr, &limit);
  else sigwaitinfo(&set, nullptr);
  return 0;
}
#endif
