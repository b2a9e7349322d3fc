#pragma once
// The data directory: settled once per process, on first use, and never changed afterwards.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace kolvanet {

// The data directory (resolved on the first call). Never fails.
std::filesystem::path data_dir();
// Fixes the data directory before its first use (the developer command's --data-dir). Answers false
// when it was already settled.
bool set_data_dir(const std::filesystem::path& dir);

// Where the process keeps its data directory once settled (data_dir, set_data_dir). The program never
// changes it afterwards; only the test-support library does, between tests
// (testsupport/platform/data_dir_testing.h).
class DataDirSlot {
 public:
  static DataDirSlot& process();
  std::filesystem::path get();
  bool set_before_use(const std::filesystem::path& dir);

 private:
  friend void replace_data_dir_for_testing(const std::filesystem::path& dir);
  std::mutex mutex_;
  std::optional<std::filesystem::path> dir_;
};
// `data` beside the executable when it can be created and written; else $XDG_DATA_HOME/kolvanet
// (default ~/.local/share/kolvanet).
std::filesystem::path resolve_data_dir();
// $XDG_DATA_HOME/kolvanet (default ~/.local/share/kolvanet): the data directory when the folder beside
// the executable cannot be used.
std::filesystem::path fallback_data_dir();
// The data directory as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string get_storage_path();
// Creates a folder and its parents; a new data directory is made private (0700).
bool create_private_dir(const std::filesystem::path& dir, std::string* error);

}  // namespace kolvanet
