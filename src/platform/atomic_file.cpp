#include "platform/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kolvanet {

bool write_file_atomically(const std::filesystem::path& target, std::string_view bytes, WriteMode mode) {
  const std::filesystem::path dir = target.parent_path();
  std::string tmp = (dir / (".tmp-" + target.filename().string() + "-XXXXXX")).string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += size_t(w);
  }
  const bool written = ::close(fd) == 0 && done == bytes.size();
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
  if (!renamed) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace kolvanet
