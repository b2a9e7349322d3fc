#pragma once
// Start-up up to the window: data directory, free-space refusal, catalogue with recovery, clean-up of
// earlier runs, the cache folders and the shared state objects. Shared by the window program and
// the developer command.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/app_handle.h"

namespace kolvanet {

struct StartupOptions {
  // Free bytes available to the user on the drive of a folder; none when the query fails.
  std::function<std::optional<uint64_t>(const std::filesystem::path&)> free_space;
};

struct StartupResult {
  int exit_code = 0;             // 0: go on; 1: refused; 101: a thread of its own could not start
  std::string error;             // the refusal's text
  std::shared_ptr<AppCore> core;  // the shared state, when exit_code is 0
  std::filesystem::path thumbnail_dir;  // the thumbnail folder in use
  std::filesystem::path cloud_token_dir;  // the folder for cloud credentials in use
};

inline constexpr uint64_t kMinimumFreeSpace = 52'428'800;  // 50 MiB

std::optional<uint64_t> free_space_of(const std::filesystem::path& dir);

// Runs the preparation steps on the calling thread and registers the shared state.
StartupResult prepare_application(const StartupOptions& options = {});

}  // namespace kolvanet
