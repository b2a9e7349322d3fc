#include "platform/file_walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "platform/drive_table.h"
#include "platform/unix_io.h"

namespace kolvanet {
namespace {

// The path with every link resolved; empty when it cannot be resolved.
std::string real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), ::free);
  return real ? std::string(real.get()) : std::string();
}

}  // namespace

int FileWalker::open_dir(const std::string& path, bool is_root) const {
  // The root may itself be reached through a link (a mount point's alias); nothing below it is.
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_root ? 0 : O_NOFOLLOW));
}

WalkResult FileWalker::walk(const std::string& root_in, const Prune& prune, const Visit& visit) const {
  WalkResult result;
  std::string root = root_in;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  struct stat root_st {};
  if (::stat(root.c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode)) {
    result.root_ok = false;
    return result;
  }
  const dev_t device = root_st.st_dev;
  // Links are followed only to files inside the walked drive: a drive may be a folder of a larger
  // file system, so the device alone does not tell.
  const std::string real_root = real_path(root);

  // Folders are kept as paths, not open descriptors, so a wide tree cannot exhaust descriptors.
  std::vector<std::string> stack{root == "/" ? "" : root};
  bool at_root = true;
  while (!stack.empty()) {
    std::string dir_path = std::move(stack.back());
    stack.pop_back();
    const std::string shown = dir_path.empty() ? "/" : dir_path;
    UniqueFd fd(open_dir(shown, at_root));
    struct stat dst {};
    if (fd && (::fstat(fd.get(), &dst) != 0 || dst.st_dev != device)) {
      at_root = false;  // another mount point (or it changed under us): not ours to walk
      continue;
    }
    DIR* d = fd ? ::fdopendir(fd.get()) : nullptr;
    if (d) fd.release();  // the folder stream owns it now
    if (!d) {
      if (at_root) result.root_ok = false;
      else result.unreadable_dirs.push_back(shown);
      at_root = false;
      continue;
    }
    at_root = false;
    const int dfd = ::dirfd(d);
    std::vector<std::string> children;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      std::string path = dir_path + "/" + name;
      if (prune(path)) {
        errno = 0;
        continue;
      }
      unsigned char type = e->d_type;
      struct stat st {};
      if (type == DT_UNKNOWN) {
        if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        children.push_back(std::move(path));
      } else if ((type == DT_REG || type == DT_LNK) && ::fstatat(dfd, name, &st, 0) == 0 && S_ISREG(st.st_mode) &&
                 st.st_dev == device && (type == DT_REG || path_lies_below(real_path(path), real_root))) {
        if (!visit(path, st)) {
          result.stopped = true;
          ::closedir(d);
          return result;
        }
      }
      errno = 0;
    }
    if (errno != 0) result.unreadable_dirs.push_back(shown);
    ::closedir(d);
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }
  return result;
}

const FileWalker& default_file_walker() {
  static const FileWalker walker;
  return walker;
}

}  // namespace kolvanet
