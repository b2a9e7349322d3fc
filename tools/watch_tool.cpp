// kolvanet-dev [--data-dir DIR] watch [--seconds N]: runs the live file watcher over the scanned drives
// of the data directory for N seconds (default 60) and prints its events, one JSON line each.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/startup.h"
#include "db/database.h"
#include "dev_tools.h"
#include "indexer/file_watcher.h"
#include "platform/data_dir.h"
#include "printing_sink.h"
#include "thumbnail/thumbnail_cache.h"

using namespace kolvanet;

int run_watch_tool(const std::vector<std::string>& args) {
  double seconds = 60;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--seconds" && i + 1 < args.size()) {
      seconds = std::atof(args[++i].c_str());
    } else {
      std::cerr << "usage: kolvanet-dev [--data-dir DIR] watch [--seconds N]\n";
      return 2;
    }
  }
  auto start = prepare_application(StartupOptions{});
  if (start.exit_code != 0) {
    std::cerr << start.error << "\n";
    return start.exit_code;
  }
  start.core->events = std::make_shared<PrintingSink>(true);
  AppHandle app(start.core);
  auto db = start.core->state.get<Database>();
  std::cerr << "watching drives:";
  for (const auto& l : load_watch_roots(*db)) std::cerr << " " << l;
  std::cerr << std::endl;

  std::shared_ptr<ChangeSource> source = make_inotify_change_source();
  WatcherOptions options;
  options.make_source = [source] { return source; };
  const auto thumbs = start.core->state.get<ThumbnailManager>()->cache_dir;
  std::thread watcher([&] { watcher_loop(app, data_dir(), thumbs, options); });
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
  source->close();
  watcher.join();
  std::cout.flush();
  std::_Exit(0);  // background workers of the start-up are not waited for
}
