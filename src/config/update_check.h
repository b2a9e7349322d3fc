#pragma once
// The background update check: once per start-up, at most one request per local calendar day. It
// stores what it learnt (update_latest, update_last_check) and never reports failures anywhere.
#include <filesystem>
#include <functional>
#include <string>

#include "base/app_handle.h"
#include "config/updater.h"

namespace kolvanet {

struct UpdateCheckOptions {
  std::function<std::string()> today;                        // local date "%Y-%m-%d"; default: now
  std::function<void(UpdaterConfig&)> adjust;                // lets tests point the updater elsewhere
};

// The body of the check, on the calling thread, with a Database of its own on data_dir.
void startup_update_check(const AppHandle& app, const std::filesystem::path& data_dir,
                          const UpdateCheckOptions& options = {});
// Starts startup_update_check on a thread of its own and returns; called by the setup hook. Throws
// std::system_error when the thread cannot be started.
void start_update_check(AppHandle app, std::filesystem::path data_dir);

// Today's local date in the layout "%Y-%m-%d".
std::string local_date_today();

}  // namespace kolvanet
