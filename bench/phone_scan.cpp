// Times the scan of a phone into the catalogue over the in-memory fake phone (the device's latency is
// left out): a first scan of FILES pictures in folders of 1,000 (walk, sync in one transaction, EXIF
// pass over every new picture), a rescan with nothing changed, and a rescan with 1% changed.
//   build/bin/bench_phone_scan [FILES]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "db/database.h"
#include "phone/phone_access.h"
#include "phone/phone_scan.h"
#include "platform/phone_fake.h"

using namespace kolvanet;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  size_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  auto backend = std::make_shared<FakePhoneBackend>();
  FakePhoneNode storage = fake_storage("Internal");
  for (size_t made = 0, folder = 0; made < files; ++folder) {
    size_t n = std::min<size_t>(1000, files - made);
    storage.children.push_back(fake_folder_of_files("F" + std::to_string(folder), n, "IMG_", argc > 2 ? argv[2] : ".jpg"));
    made += n;
  }
  backend->add({{"bench", "Bench"}, {std::move(storage)}, {}});
  set_phone_backend(backend);

  std::string tmpl = (std::filesystem::temp_directory_path() / "kolvanet-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  auto db = Database::open(tmpl);

  auto timed = [&](const char* label) {
    auto t = Clock::now();
    scan_phone("bench", "Bench", *db, AppHandle());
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
  auto rows = db->conn()->query_int64("SELECT COUNT(*) FROM files WHERE source = '手机-Bench'").value_or(0);
  std::printf("rows %lld\n", static_cast<long long>(rows));
  set_phone_backend(nullptr);
  db.reset();
  std::filesystem::remove_all(tmpl);
  return rows == static_cast<long long>(files) ? 0 : 1;
}
