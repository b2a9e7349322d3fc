// Start-up time at several catalogue sizes: the program's own preparation (opening the catalogue,
// the per-start reset, the clean-ups) and the real program's first paint, each at 10,000, 100,000
// and 1,000,000 catalogued files. Target: the first paint at 1,000,000 files within 0.2 s of the
// first paint at 10,000 (the 10,000-file start is the floor: what starting costs without the rows).
//
//   bench_startup [WORK_DIR] [--rows N[,N…]] [--runs R]
//
// Catalogues are generated once into WORK_DIR/catalogue-N and reused. The first paint is timed from
// starting the program (a copy of `kolvanet` beside this benchmark, with its data folder next to it)
// until it has written its snapshot of the loaded page and ended, under one private X server (Xvfb);
// without Xvfb only the preparation is timed.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/startup.h"
#include "commands/dispatcher.h"
#include "bench_util.h"
#include "catalogue.h"
#include "platform/data_dir.h"
#include "platform/data_dir_testing.h"

using namespace kolvanet;
namespace fs = std::filesystem;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

struct Figures {
  int rows = 0;
  double prepare = 0, paint = -1, paint_cpu = -1, commands = 0;
  std::vector<double> each;  // every run's time of each first command, in turn
};

// The commands the home page waits for before it shows (answered one after another, in this order,
// by the command thread), timed in this process.
constexpr const char* kFirstCommands[] = {"get_db_stats", "has_auto_scan_consent", "get_memories", "get_storage_path"};

double first_commands(const StartupResult& s, std::vector<double>& each) {
  Dispatcher d(command_table(), AppHandle(s.core), 1);
  const auto t0 = bench::Clock::now();
  for (const char* name : kFirstCommands) {
    const auto t1 = bench::Clock::now();
    d.invoke_inline(name, CallArgs::parse("{}"), [&](bool ok, std::string json) {
      if (!ok) std::fprintf(stderr, "%s failed: %s\n", name, json.c_str());
    });
    each.push_back(bench::seconds_since(t1));
  }
  return bench::seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = fs::temp_directory_path() / "kolvanet-bench-startup";
  std::vector<int> sizes{10'000, 100'000, 1'000'000};
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc) {
      sizes.clear();
      std::stringstream list(argv[++i]);
      for (std::string n; std::getline(list, n, ',');) sizes.push_back(std::stoi(n));
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::stoi(argv[++i]);
    } else {
      work = fs::absolute(a);
    }
  }
  fs::create_directories(work);
  const fs::path program = fs::canonical("/proc/self/exe").parent_path() / "kolvanet";

  // One private X server for every windowed start.
  const int display = 300 + ::getpid() % 600;
  pid_t xvfb = -1;
  if (std::system("command -v Xvfb >/dev/null") == 0 && fs::exists(program)) {
    xvfb = ::fork();
    if (xvfb == 0) {
      const std::string d = ":" + std::to_string(display);
      ::execlp("Xvfb", "Xvfb", d.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", (char*)nullptr);
      ::_exit(127);
    }
    ::sleep(2);
  }

  std::vector<Figures> all;
  for (int rows : sizes) {
    const fs::path catalogue = work / ("catalogue-" + std::to_string(rows));
    { bench::bench_catalogue(catalogue, rows); }
    Figures f;
    f.rows = rows;
    // The preparation, in this process, on a copy of the catalogue.
    const fs::path data = work / ("app-" + std::to_string(rows)) / "data";
    fs::remove_all(data.parent_path());
    fs::create_directories(data);
    fs::copy_file(catalogue / kCatalogueFile, data / kCatalogueFile);
    replace_data_dir_for_testing(data);
    std::vector<double> prepare, commands;
    for (int r = 0; r < runs; ++r) {
      const auto t0 = bench::Clock::now();
      StartupResult s = prepare_application();
      prepare.push_back(bench::seconds_since(t0));
      if (s.exit_code != 0) std::fprintf(stderr, "start-up refused: %s\n", s.error.c_str());
      else commands.push_back(first_commands(s, f.each));
    }
    f.prepare = median(prepare);
    f.commands = median(commands);
    // The real program's first paint.
    if (xvfb > 0) {
      fs::copy_file(program, data.parent_path() / "kolvanet");
      std::vector<double> paint, paint_cpu;
      for (int r = 0; r < runs; ++r) {
        const fs::path shot = work / "shot.png";
        fs::remove(shot);
        const std::string cmd = "cd " + quoted(data.parent_path()) + " && DISPLAY=:" + std::to_string(display) +
                                " KOLVANET_TEST_SNAPSHOT=" + quoted(shot) + " timeout 60 ./kolvanet >/dev/null 2>&1";
        const bench::Cost c = bench::run_shell(cmd);
        if (fs::exists(shot)) paint.push_back(c.wall), paint_cpu.push_back(c.cpu);
      }
      if (!paint.empty()) f.paint = median(paint), f.paint_cpu = median(paint_cpu);
    }
    fs::remove_all(data.parent_path());
    all.push_back(f);
  }
  if (xvfb > 0) ::kill(xvfb, SIGTERM);

  std::printf("\nstart-up (median of %d, load average %.1f)\n", runs, bench::load_average());
  std::printf("  %12s %14s %22s %16s %20s\n", "files", "preparation s", "first commands s", "first paint s",
              "first paint cpu s");
  for (const auto& f : all)
    std::printf("  %12d %14.3f %22.3f %16.3f %20.3f\n", f.rows, f.prepare, f.commands, f.paint, f.paint_cpu);
  std::printf("  first commands one by one (median ms):");
  for (size_t k = 0; k < std::size(kFirstCommands); ++k) std::printf(" %s", kFirstCommands[k]);
  std::printf("\n");
  for (const auto& f : all) {
    std::printf("  %12d", f.rows);
    for (size_t k = 0; k < std::size(kFirstCommands); ++k) {
      std::vector<double> v;
      for (size_t i = k; i < f.each.size(); i += std::size(kFirstCommands)) v.push_back(f.each[i] * 1000);
      std::printf(" %10.1f", median(v));
    }
    std::printf("\n");
  }
  const Figures& floor = all.front();
  for (const auto& f : all) {
    if (&f == &floor) continue;
    const double over_prepare = f.prepare - floor.prepare;
    std::printf("  %d files over %d: preparation +%.3f s, first commands +%.3f s", f.rows, floor.rows, over_prepare,
                f.commands - floor.commands);
    if (f.paint >= 0 && floor.paint >= 0)
      std::printf(", first paint +%.3f s (target <= 0.2 s at 1,000,000): %s", f.paint - floor.paint,
                  bench::verdict(f.paint - floor.paint <= 0.2));
    else
      std::printf(" (target <= 0.2 s at 1,000,000): %s", bench::verdict(over_prepare <= 0.2));
    std::printf("\n");
  }
  return 0;
}
