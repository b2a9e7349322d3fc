#pragma once
// Small helpers shared by the tests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <mutex>
#include <vector>

#include "base/app_handle.h"

namespace kolvanet::test {

// Records every event the code under test emits, in order.
class RecordingSink : public EventSink {
 public:
  using Event = std::pair<std::string, std::string>;  // name, JSON payload
  void deliver(std::string_view name, const std::string& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), payload);
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Each event as "name payload".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& [n, p] : events()) out.push_back(n + " " + p);
    return out;
  }
  std::vector<Event> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  void clear() { take(); }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// A private temporary folder, removed with its contents at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kolvanet-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the rest of the scope, restoring the earlier state after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old, had_ = true;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) ::setenv(name_, old_.c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Places the program at `dest` so that its data directory lies beside it: a hard link where the
// file system allows one (the sanitizer build is hundreds of megabytes), a copy elsewhere.
inline void place_program(const std::filesystem::path& program, const std::filesystem::path& dest) {
  std::error_code ec;
  std::filesystem::create_hard_link(program, dest, ec);
  if (ec) std::filesystem::copy_file(program, dest);
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes a drive map file {"C":{"root":…,"kind":…},…} for KOLVANET_DRIVE_MAP.
struct MapDrive {
  std::string letter;
  std::filesystem::path root;
  std::string kind;
};
inline void write_drive_map(const std::filesystem::path& file, const std::vector<MapDrive>& drives) {
  std::string map = "{";
  for (const auto& d : drives) {
    if (map.size() > 1) map += ",";
    map += "\"" + d.letter + "\":{\"root\":\"" + d.root.string() + "\",\"kind\":\"" + d.kind + "\"}";
  }
  write_file(file, map + "}");
}

}  // namespace kolvanet::test
