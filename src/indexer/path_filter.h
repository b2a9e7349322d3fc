#pragma once
// Which paths stay out of the catalogue: program, system and build folders, every Trash form at any
// depth (`.Trash`, `.Trash-<uid>`, `.Trashes`, `$RECYCLE.BIN`, every home's `.local/share/Trash` and
// `$XDG_DATA_HOME/Trash`), files a deletion has set aside for a moment (`.kolvanet-aside-…`), and the
// application's own folders. Path components are counted below the root of the drive that holds the
// path.
#include <filesystem>
#include <string>
#include <string_view>

namespace kolvanet {

// True when the path lies in (or is) an excluded folder, counting components below `drive_root`
// (a path outside that root is counted from "/"). `system_drive` adds the top-level system folders
// of the drive that holds "/" (bin, etc, usr …).
bool is_skipped_path(const std::filesystem::path& path, const std::filesystem::path& drive_root,
                     bool system_drive);
// The same, below the root of the drive that holds the path in the drive table (one table look-up
// per call: a walk over many files looks its drive up once and uses the form above).
bool is_skipped_path(const std::filesystem::path& path);

// True when the path lies under the folder of the running executable or under the data directory.
bool is_app_path(const std::filesystem::path& path);
// The same with both folders given.
bool is_app_path(const std::filesystem::path& path, const std::filesystem::path& exe_dir,
                 const std::filesystem::path& data_dir);

// The verdict of is_skipped_path(path, drive_root, system_drive) || is_app_path(path, exe_dir,
// data_dir) for the entries of a walk. The folder part of a path is judged once while consecutive
// paths share it; each entry then costs only the check of its own name.
class WalkFilter {
 public:
  WalkFilter(std::filesystem::path drive_root, bool system_drive, std::filesystem::path exe_dir,
             std::filesystem::path data_dir);
  WalkFilter(const WalkFilter&) = delete;
  WalkFilter& operator=(const WalkFilter&) = delete;
  bool skipped(std::string_view path);

 private:
  bool whole(std::string_view path) const;
  void enter(std::string_view folder);

  std::filesystem::path root_;
  bool system_drive_;
  std::filesystem::path exe_dir_, data_dir_;
  // The folder of the last path judged.
  std::string folder_;
  bool has_folder_ = false;
  bool folder_skipped_ = false;
  bool in_root_ = false;
  size_t depth_ = 0;                     // its components below the root
  std::string_view last_, before_last_;  // its last two of them (views into folder_)
  // The last component of each of the XDG Trash, the executable's folder and the data directory
  // when the folder is that prefix's parent, else empty.
  std::string prefix_last_[3];
};

// The folder of the running executable (empty when the system does not tell).
const std::filesystem::path& executable_dir();
// The data directory as an absolute path.
std::filesystem::path absolute_data_dir();

// Whether `path` starts with `prefix`, comparing whole components exactly ("/a/data2" does not
// start with "/a/data"); "." and empty components are passed over.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

}  // namespace kolvanet
