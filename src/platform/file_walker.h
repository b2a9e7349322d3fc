#pragma once
// A recursive directory walk for scans: depth first, no symbolic links to folders followed, never
// into another mount point, links to files followed only when the target lies below the walked root
// (a drive's root) on the same file system.
// Folders that cannot be read are reported, so callers never mistake them for empty ones.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

namespace kolvanet {

struct WalkResult {
  bool root_ok = true;                       // false: the root could not be listed at all
  bool stopped = false;                      // the visitor asked to stop
  std::vector<std::string> unreadable_dirs;  // folders below the root that could not be listed
};

class FileWalker {
 public:
  virtual ~FileWalker() = default;
  // `prune(path)` answers true for a folder or file to leave out (folders are not descended into).
  // `visit(path, st)` gets every regular file with its metadata (of the target for a link) and answers
  // false to stop the walk.
  using Prune = std::function<bool(const std::string& path)>;
  using Visit = std::function<bool(const std::string& path, const struct stat& st)>;
  virtual WalkResult walk(const std::string& root, const Prune& prune, const Visit& visit) const;

 protected:
  // Opens a folder for listing; tests override it to make folders unreadable.
  virtual int open_dir(const std::string& path, bool is_root) const;
};

// The walker used in production.
const FileWalker& default_file_walker();

}  // namespace kolvanet
