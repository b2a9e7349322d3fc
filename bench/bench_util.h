#pragma once
// Small helpers shared by the timed programs.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "phone/phone_access.h"
#include "platform/phone_fake.h"

namespace kolvanet::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A fake phone "fake:bench" ("Bench") whose storage holds `files` pictures, 1,000 a folder, installed
// as the phone backend.
inline std::shared_ptr<FakePhoneBackend> install_bench_phone(size_t files, const std::string& ext = ".jpg") {
  auto backend = std::make_shared<FakePhoneBackend>();
  FakePhoneNode storage = fake_storage("Internal");
  for (size_t made = 0, folder = 0; made < files; ++folder) {
    size_t n = std::min<size_t>(1000, files - made);
    storage.children.push_back(fake_folder_of_files("F" + std::to_string(folder), n, "IMG_", ext));
    made += n;
  }
  backend->add({{"bench", "Bench"}, {std::move(storage)}, {}});
  set_phone_backend(backend);
  return backend;
}

}  // namespace kolvanet::bench
