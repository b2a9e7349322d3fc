#pragma once
// A file held while it is deleted. Every check and removal acts on the one file that was opened,
// never on whatever its path names a moment later:
// - it is reached through its folder (links in the folder part followed, as catalogue paths may hold
//   them) and opened without following a link in its own name, and only a regular file is held;
// - `FileLocks` takes exclusive `flock` locks on held files in (device, inode) order, so every process
//   that deletes through them (another catalogue, another user, another copy of the program) takes
//   turns on the files themselves, without deadlock;
// - `set_aside` renames it in its folder to a hidden name (`.kolvanet-aside-…`, skipped by scans and
//   the watcher) while the copy that stays is compared, then it is unlinked there or put back. The
//   rename is noted in an `AsideJournal` first, so a process that dies meanwhile has it put back on the
//   next start (`recover_set_aside_files`).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/disk_stamp.h"
#include "platform/unix_io.h"

namespace kolvanet {

class AsideJournal;

// Why a file could not be held.
enum class HoldFailure {
  Missing,     // nothing by that name (or its folder is gone)
  Link,        // the name is a symbolic link (refused where links are not followed)
  NotRegular,  // a folder, device, pipe …
  Unreadable,  // there, but it cannot be opened (detail: the system's text)
};

struct HoldResult;

class HeldFile {
 public:
  enum class LastLink { Refuse, Follow };
  // Holds the regular file at `path`. With LastLink::Follow a link in the last component is followed
  // (the file reached is held; its folder entry is then the link's, so it cannot be set aside).
  static HoldResult open(const std::string& path, LastLink last = LastLink::Refuse);

  HeldFile(HeldFile&& o) noexcept { *this = std::move(o); }
  HeldFile& operator=(HeldFile&&) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile();  // a file still set aside is put back

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // The file as it was when opened, and now (none when fstat fails).
  // (A rename by set_aside or put_back moves the change time; the held file takes that as its own.)
  const DiskStamp& opened() const { return opened_; }
  std::optional<DiskStamp> now() const;
  // Whether its path still names this file (not while it is set aside).
  bool named_here() const;
  // The path the open file is reached by now, as the kernel resolves it (links and bind mounts
  // undone); empty when it cannot tell.
  std::string resolved_path() const;

  // Renames it to a fresh hidden name in its folder, noted in `journal` first. Answers the system's
  // text on failure (nothing was renamed then, or it was put back).
  std::optional<std::string> set_aside(AsideJournal& journal);
  bool is_set_aside() const { return !aside_.empty(); }
  // Back under its own name, or under a free name beside it ("name (1).ext" …) when that was taken
  // meanwhile. Answers the system's text on failure (it stays set aside).
  std::optional<std::string> put_back();
  // Unlinks the set-aside name (or, when not set aside, its own name while it still names this file).
  std::optional<std::string> remove();

 private:
  HeldFile() = default;
  void adopt_rename();
  friend struct HoldResult;
  std::string path_, name_, aside_;
  UniqueFd dir_, fd_;
  bool own_entry_ = true;  // the folder entry is the file's own (no link followed)
  DiskStamp opened_;
};

struct HoldResult {
  std::optional<HeldFile> file;
  HoldFailure failure = HoldFailure::Missing;
  std::string detail;
};

// Exclusive locks on held files, taken in (device, inode) order and released when it ends. Waits at
// most `patience` for a file another process holds; `held()` says whether all were taken. Files that
// are one file on disk are locked once.
class FileLocks {
 public:
  FileLocks(std::vector<const HeldFile*> files, std::chrono::milliseconds patience);
  ~FileLocks();
  FileLocks(const FileLocks&) = delete;
  FileLocks& operator=(const FileLocks&) = delete;
  bool held() const { return held_; }

 private:
  std::vector<int> locked_;
  bool held_ = false;
};

// How long a deletion waits for a file that another deletion holds.
inline constexpr std::chrono::milliseconds kFileLockPatience{30000};

// The set-aside names' prefix; scans and the watcher pass such names over.
inline constexpr std::string_view kAsidePrefix = ".kolvanet-aside-";
bool is_set_aside_name(std::string_view name);
// Whether a deletion of this process has the file of this path set aside right now (the watcher
// takes its absence for a moment, not for a deletion).
bool is_set_aside_now(const std::string& path);

// The record of set-aside files, a file beside the catalogue. Each rename is noted (and synced)
// before it happens; `clear` empties it once every file noted was removed or put back. A record
// whose file was never set aside is passed over by recovery, so the names of many files about to be
// deleted can be noted at once (`reserve`), with one sync. Safe to share between threads.
class AsideJournal {
 public:
  explicit AsideJournal(std::filesystem::path file);
  ~AsideJournal();
  AsideJournal(const AsideJournal&) = delete;
  AsideJournal& operator=(const AsideJournal&) = delete;
  // Notes a fresh set-aside name for each path; answers the system's text when they could not be
  // written (set_aside then notes its own).
  std::optional<std::string> reserve(const std::vector<std::string>& paths);
  // The set-aside name for a path: one `reserve` noted (taken once), else a fresh one noted now.
  std::optional<std::string> name_for(const std::string& path, std::string& name);
  void clear();

 private:
  std::optional<std::string> write(const std::string& records);
  std::mutex mutex_;  // deletions on several threads share one journal
  std::filesystem::path file_;
  UniqueFd fd_;
  std::unordered_map<std::string, std::string> reserved_;
};

// Puts back every file a journal names that is still set aside and that no live process holds (its
// lock is free), then empties the journal. Answers how many were put back.
size_t recover_set_aside_files(const std::filesystem::path& journal);

}  // namespace kolvanet
