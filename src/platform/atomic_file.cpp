/*
 * Writes the bytes to a temporary file in the target's own folder, since a rename cannot cross
 * file systems, and gives it the target's name only once all bytes are written and the descriptor
 * has closed without error.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/unix_io.h"

namespace kolvanet {

bool write_file_atomically(const std::filesystem::path& target, std::string_view bytes, WriteMode mode) {
  const std::filesystem::path dir = target.parent_path();
  std::string tmp = (dir / (".tmp-" + target.filename().string() + "-XXXXXX")).string();
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return false;
  const bool whole = write_all(fd.get(), bytes);
  // close() stands first so that it runs even after a short write.
  const bool written = fd.close() && whole;
  bool ok = false, renamed = false;
  if (written) {
    if (mode == WriteMode::Replace) {
      ok = renamed = ::rename(tmp.c_str(), target.c_str()) == 0;
    } else if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      ok = renamed = true;
    } else if (errno == EEXIST) {
      ok = true;  // the first file stays
    } else if (errno == EINVAL || errno == ENOSYS) {
      // File systems without no-replace renames: a hard link refuses an existing name just the same.
      ok = ::link(tmp.c_str(), target.c_str()) == 0 || errno == EEXIST;
    }
  }
  // After a hard link the data has two names; dropping this one leaves the target.
  if (!renamed) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace kolvanet
