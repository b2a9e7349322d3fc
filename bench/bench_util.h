#pragma once
// Small helpers shared by the timed programs.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <vector>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "phone/phone_access.h"
#include "platform/image_codec.h"
#include "platform/phone_fake.h"

namespace kolvanet::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}
inline double ms_since(Clock::time_point t) { return seconds_since(t) * 1000; }

// The value at fraction p (0..1) of the sorted values: 0.5 the median, 0.99 the 99th percentile.
inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// What a piece of work cost: wall time and processor time (user + system, all threads), in seconds.
// On a shared machine the processor time is the steadier of the two.
struct Cost {
  double wall = 0, cpu = 0;
};

inline double cpu_seconds(int who) {
  struct rusage ru {};
  getrusage(who, &ru);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// Runs fn in this process and answers its cost.
template <typename F>
Cost measure(F&& fn) {
  const double cpu0 = cpu_seconds(RUSAGE_SELF);
  const auto t0 = Clock::now();
  fn();
  return {seconds_since(t0), cpu_seconds(RUSAGE_SELF) - cpu0};
}

// Runs a shell command and answers its cost (the processor time of the command's processes).
inline Cost run_shell(const std::string& cmd, int* status = nullptr) {
  const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
  const auto t0 = Clock::now();
  const int rc = std::system(cmd.c_str());
  if (status) *status = rc;
  return {seconds_since(t0), cpu_seconds(RUSAGE_CHILDREN) - cpu0};
}

// A memory figure of this process in KiB ("VmHWM:" peak, "VmRSS:" now).
inline long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return 0;
}

// Starts a new peak-memory measurement ("VmHWM:" becomes the current resident size).
// Freed heap is handed back to the system first, so that the peak counts new memory only.
inline void reset_peak_rss() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

inline const char* verdict(bool met) { return met ? "MEETS" : "MISSES"; }

// The load of the machine (1-minute average), printed beside figures measured on a shared machine.
inline double load_average() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : 0;
}

// The path as one shell word: single-quoted, with each ' inside written as '\''.
inline std::string quoted(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command with its output and errors discarded; whether it exited with 0.
inline bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A photo-like picture (12 megapixels by default) as a JPEG: smooth gradients, shapes and sensor-like
// noise, so that the file carries a realistic amount of entropy (about 3–5 MB at quality 92).
inline std::string make_photo(int seed, int w = 4000, int h = 3000) {
  Image img(w, h, 3);
  std::mt19937 rng{uint32_t(seed)};
  std::normal_distribution<float> noise(0.f, 6.f);
  const float cx = float(rng() % uint32_t(w)), cy = float(rng() % uint32_t(h)), r2 = float(400 + rng() % 800);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = img.row(y);
    for (int x = 0; x < w; ++x) {
      const float dx = float(x) - cx, dy = float(y) - cy;
      const bool disc = dx * dx + dy * dy < r2 * r2;
      float r = 60.f + 120.f * float(x) / float(w), g = 90.f + 100.f * float(y) / float(h), b = disc ? 200.f : 80.f;
      r += 25.f * std::sin(float(x + seed * 31) * 0.013f) * std::cos(float(y) * 0.021f);
      const float n = noise(rng);
      row[3 * x] = uint8_t(std::clamp(r + n, 0.f, 255.f));
      row[3 * x + 1] = uint8_t(std::clamp(g + n, 0.f, 255.f));
      row[3 * x + 2] = uint8_t(std::clamp(b + n, 0.f, 255.f));
    }
  }
  return encode_jpeg(img, 92).value();
}

// A fake phone "fake:bench" ("Bench") whose storage holds `files` pictures, 1,000 a folder, installed
// as the phone backend of `app`.
inline std::shared_ptr<FakePhoneBackend> install_bench_phone(const AppHandle& app, size_t files,
                                                             const std::string& ext = ".jpg") {
  auto backend = std::make_shared<FakePhoneBackend>();
  FakePhoneNode storage = fake_storage("Internal");
  for (size_t made = 0, folder = 0; made < files; ++folder) {
    size_t n = std::min<size_t>(1000, files - made);
    storage.children.push_back(fake_folder_of_files("F" + std::to_string(folder), n, "IMG_", ext));
    made += n;
  }
  backend->add({{"bench", "Bench"}, {std::move(storage)}, {}});
  set_phone_backend(app, backend);
  return backend;
}

}  // namespace kolvanet::bench
