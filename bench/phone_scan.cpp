// Times the scan of a phone into the catalogue over the in-memory fake phone (the device's latency is
// left out): a first scan of FILES pictures in folders of 1,000 (walk, sync in one transaction, EXIF
// pass over every new picture), a rescan with nothing changed, and a rescan with 1% changed.
//   build/bin/bench_phone_scan [FILES]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "bench_util.h"
#include "db/database.h"
#include "phone/phone_access.h"
#include "phone/phone_scan.h"
#include "platform/phone_fake.h"

using namespace kolvanet;
using bench::Clock;
using bench::seconds_since;

int main(int argc, char** argv) {
  size_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;

  std::string tmpl = (std::filesystem::temp_directory_path() / "kolvanet-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  auto db = Database::open(tmpl);
  const AppHandle app(std::make_shared<AppCore>());  // the scan's phone state lives in its application
  auto backend = bench::install_bench_phone(app, files, argc > 2 ? argv[2] : ".jpg");

  auto timed = [&](const char* label) {
    auto t = Clock::now();
    scan_phone("bench", "Bench", *db, app);
    double s = seconds_since(t);
    std::printf("%-24s %8.3f s  %8.1f us/file\n", label, s, s * 1e6 / files);
  };
  timed("first scan");
  timed("rescan, unchanged");
  backend->edit("bench", [](FakePhone& p) {
    for (auto& folder : p.storages[0].children)
      for (size_t i = 0; i < folder.children.size(); i += 100) folder.children[i].modified = 1800000000;
  });
  timed("rescan, 1% changed");
  auto rows = db->conn()->query_int64_or(0, "SELECT COUNT(*) FROM files WHERE source = '手机-Bench'");
  std::printf("rows %lld\n", static_cast<long long>(rows));
  db.reset();
  std::filesystem::remove_all(tmpl);
  return rows == static_cast<long long>(files) ? 0 : 1;
}
