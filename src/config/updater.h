#pragma once
// The updater: reads the release manifest at the service's base address + "/updates/update.json",
// offers a release only when its version is higher than the running one, downloads the package of
// this platform to a ".part" file, checks its minisign signature against updater_public_key, and only
// then renames it, makes it executable and starts it as the installer (directly, never through a
// shell); the application then exits with code 0.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/app_handle.h"
#include "base/json_writer.h"
#include "db/database.h"
#include "platform/http.h"

namespace kolvanet {

inline constexpr const char* kUpdatePlatformKey = "linux-x86_64";

struct UpdaterConfig {
  std::string manifest_url;  // base + "/updates/update.json"
  std::string public_key;    // the updater_public_key setting
  std::string current_version;
  std::string platform_key = kUpdatePlatformKey;
  std::filesystem::path download_dir;    // the package is written here
  std::shared_ptr<http::Client> client;  // none: libcurl
  http::Timeouts timeouts{std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(30)};
  uint64_t max_package = 1ull << 30;
  // Starts the verified installer; the default spawns it in a session of its own. Throws on failure.
  std::function<void(const std::filesystem::path&)> launch;
  // Ends the application after the installer started; the default is _Exit.
  std::function<void(int)> exit;
};

// The configuration from the settings of this catalogue; the package goes to data_dir/updates.
UpdaterConfig updater_config(Database& db, const std::filesystem::path& data_dir);

struct UpdateRelease {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;        // of this platform's package
  std::string signature;  // minisign signature of the package
  KV_FIELDS(version, notes, pub_date)
};

// Compares two versions (semantic versioning, an optional leading "v"); none when either is not one.
std::optional<int> compare_versions(const std::string& a, const std::string& b);

// A release newer than the running version, or none (also on 204 No Content). Throws CommandError on
// a network failure, a status other than success, an invalid manifest or a missing platform entry.
std::optional<UpdateRelease> updater_check(const UpdaterConfig& cfg);
// Downloads, verifies, starts the installer and exits. A package that fails the check is deleted, the
// failure is reported and thrown as CommandError.
void updater_download_and_install(const UpdaterConfig& cfg, const UpdateRelease& release);

// The same over the running application's catalogue and data directory (for the shell's bridge).
std::optional<UpdateRelease> updater_check(const AppHandle& app);
// Checks again and installs the release found; fails when there is none.
void updater_download_and_install(const AppHandle& app);

// Starts an executable directly (no shell) in a new session, its standard input from /dev/null.
void spawn_detached(const std::filesystem::path& program);

}  // namespace kolvanet
