/*
 * Picks the folder that holds the program's data and keeps that choice for the whole process. It
 * tries `data` beside the executable, proving by a probe file that it can be written, and
 * otherwise takes a folder under the user's data home. One process-wide slot holds the result
 * under a mutex, and whichever comes first, a read or an explicit set, fixes it. An explicit
 * folder must therefore be given before anything asks for the path.
 */
#include "platform/data_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "platform/credential_protector.h"
#include "platform/unix_io.h"
#include "base/utf8.h"

namespace kolvanet {

namespace {

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // With "." the candidate becomes "./data", relative to the working directory.
  if (ec || !exe.has_parent_path()) return ".";
  return exe.parent_path();
}

// Whether files can be created in the folder: create and remove a probe file.
bool can_write_into(const std::filesystem::path& dir) {
  std::string probe = (dir / ".kolvanet-write-probe-XXXXXX").string();
  // mkstemp replaces the X's in place, so `probe` then holds the real name that unlink needs.
  if (!UniqueFd(::mkstemp(probe.data()))) return false;
  ::unlink(probe.c_str());
  return true;
}

}  // namespace

bool create_private_dir(const std::filesystem::path& dir, std::string* error) {
  std::error_code ec;
  // Asked before creating, because only a folder made here gets mode 0700; one that already
  // existed keeps its mode.
  bool existed = std::filesystem::is_directory(dir, ec);
  std::filesystem::create_directories(dir, ec);
  if (ec && !std::filesystem::is_directory(dir)) {
    if (error) *error = ec.message();
    return false;
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    if (error) *error = "not a directory: " + dir.string();
    return false;
  }
  if (!existed) ::chmod(dir.c_str(), 0700);
  return true;
}

std::filesystem::path resolve_data_dir() {
  std::filesystem::path candidate = executable_dir() / "data";
  std::error_code ec;
  bool existed = std::filesystem::is_directory(candidate, ec);
  std::filesystem::create_directories(candidate, ec);
  if (std::filesystem::is_directory(candidate, ec) && can_write_into(candidate)) {
    if (!existed) ::chmod(candidate.c_str(), 0700);
    return candidate;
  }
  // remove() deletes a directory only when it is empty; otherwise it just sets `ec`.
  if (!existed) std::filesystem::remove(candidate, ec);  // leave no empty folder behind
  return fallback_data_dir();
}

std::filesystem::path fallback_data_dir() { return user_data_home() / "kolvanet"; }

DataDirSlot& DataDirSlot::process() {
  static DataDirSlot slot;
  return slot;
}

std::filesystem::path DataDirSlot::get() {
  std::lock_guard lock(mutex_);
  if (!dir_) dir_ = resolve_data_dir();
  return *dir_;
}

bool DataDirSlot::set_before_use(const std::filesystem::path& dir) {
  std::lock_guard lock(mutex_);
  if (dir_) return false;
  dir_ = dir;
  return true;
}

std::filesystem::path data_dir() { return DataDirSlot::process().get(); }

bool set_data_dir(const std::filesystem::path& dir) { return DataDirSlot::process().set_before_use(dir); }

std::string get_storage_path() { return sanitize_utf8(data_dir().string()); }

}  // namespace kolvanet
