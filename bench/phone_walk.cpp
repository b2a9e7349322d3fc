// Times the phone layer's own work per file, over the in-memory fake phone (so the device's latency
// is left out): the walk of a phone of FILES files in folders of 1,000, and resolving every file's
// path afterwards from the path cache and, on a fresh connection, by listings.
//   build/bin/bench_phone_walk [FILES]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bench_util.h"
#include "phone/phone_access.h"
#include "phone/phone_walk.h"
#include "platform/phone_fake.h"

using namespace kolvanet;
using bench::Clock;
using bench::seconds_since;

int main(int argc, char** argv) {
  size_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const AppHandle app(std::make_shared<AppCore>());  // the phones live in the application's state
  auto backend = bench::install_bench_phone(app, files, ".jpg");

  auto phone = open_phone(app, "bench");
  std::vector<PhoneFile> found;
  uint64_t counter = 0;
  auto t = Clock::now();
  auto result = walk_phone_objects(*phone, phone->root(), "", found, AppHandle(), counter);
  double walk = seconds_since(t);

  t = Clock::now();
  size_t resolved = 0;
  for (const auto& f : found) resolved += phone->resolve(f.path).has_value();
  double cached = seconds_since(t);

  set_phone_backend(app, backend);  // drops the connection and its cache
  auto fresh = open_phone(app, "bench");
  uint64_t listings_before = backend->listings("bench");
  t = Clock::now();
  for (const auto& f : found) resolved += fresh->resolve(f.path).has_value();
  double listed = seconds_since(t);

  std::printf("files %zu (complete %d)\n", found.size(), result.complete ? 1 : 0);
  std::printf("walk                 %8.1f ns/file\n", walk * 1e9 / found.size());
  std::printf("resolve, cached      %8.1f ns/file\n", cached * 1e9 / found.size());
  std::printf("resolve, fresh       %8.1f ns/file, %llu listings\n", listed * 1e9 / found.size(),
              static_cast<unsigned long long>(backend->listings("bench") - listings_before));
  std::printf("resolved %zu of %zu\n", resolved, 2 * found.size());
  return resolved == 2 * found.size() ? 0 : 1;
}
