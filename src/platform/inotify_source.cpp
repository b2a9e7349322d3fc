// The change source on inotify. inotify watches single folders, so the source keeps one watch per
// folder and its path, and keeps them right as folders appear, move and vanish:
// - a new folder (created or moved in) gets watches before it is listed, and the files already in it
//   are reported, so nothing written into it before its watch existed is missed;
// - a folder renamed inside the watched trees (IN_MOVED_FROM and IN_MOVED_TO with one cookie) keeps
//   its watches under the new paths; its old path and the files at its new path are reported;
// - a folder moved out (an IN_MOVED_FROM left unpaired) loses its watches and its old path is reported;
// - a lost queue (IN_Q_OVERFLOW) re-walks every root and asks the reader to rescan them;
// - running out of watches (ENOSPC) is reported once; the watches in place stay.
// One thread of the source reads the kernel queue, so a reader busy with a long batch never lets the
// kernel queue overflow.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/background.h"
#include "platform/change_source.h"
#include "platform/unix_io.h"

namespace kolvanet {
namespace {

constexpr uint32_t kFolderMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                                 IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR |
                                 IN_DONT_FOLLOW;
constexpr uint32_t kFileChanges =
    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// How long an IN_MOVED_FROM waits for its IN_MOVED_TO. The kernel queues both in one rename, so
// they normally come in the same read.
constexpr auto kMovePairing = std::chrono::milliseconds(50);

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string below_prefix(const std::string& dir) { return dir == "/" ? dir : dir + "/"; }

bool is_under(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  std::string prefix = below_prefix(dir);
  return path.compare(0, prefix.size(), prefix) == 0;
}

std::string normalized(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string watch_limit_text() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  std::string limit;
  in >> limit;
  return "inotify watch limit reached (fs.inotify.max_user_watches = " + (limit.empty() ? "?" : limit) +
         "); folders beyond it are not watched";
}

class InotifySource final : public ChangeSource {
 public:
  InotifySource() {
    fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd_) throw std::system_error(errno, std::generic_category(), "inotify_init1");
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_) throw std::system_error(errno, std::generic_category(), "eventfd");
    reader_ = std::thread([this] {
      name_this_thread("inotify");
      run();
    });
  }

  ~InotifySource() override {
    close();
    reader_.join();
  }

  void watch(const std::string& root_path, Prune prune) override {
    const std::string root = normalized(root_path);
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), root);
    if (!S_ISDIR(st.st_mode)) throw std::system_error(ENOTDIR, std::generic_category(), root);
    std::lock_guard lock(mutex_);
    roots_[root] = Root{st.st_dev, std::move(prune)};
    if (int err = add_tree(root, root, nullptr)) {
      drop_subtree(root);
      roots_.erase(root);
      throw std::system_error(err, std::generic_category(), root);
    }
  }

  void unwatch(const std::string& root_path) override {
    const std::string root = normalized(root_path);
    std::lock_guard lock(mutex_);
    if (!roots_.count(root)) return;
    drop_subtree(root);
    roots_.erase(root);
  }

  std::optional<ChangeResult> next(std::chrono::milliseconds timeout) override { return channel_.next(timeout); }

  void close() override {
    uint64_t one = 1;
    (void)write_all(wake_.get(), &one, sizeof one);
  }

 private:
  struct Root {
    dev_t dev = 0;
    Prune prune;
  };
  struct Move {
    std::string path;
    std::chrono::steady_clock::time_point deadline;
  };

  void run() {
    std::vector<char> buf(64 * 1024);
    try {
      for (;;) {
        int timeout = -1;
        if (!moves_.empty()) {
          auto first = moves_.begin()->second.deadline;
          for (const auto& [cookie, m] : moves_) first = std::min(first, m.deadline);
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first - std::chrono::steady_clock::now());
          timeout = static_cast<int>(std::max<int64_t>(0, left.count() + 1));
        }
        pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (poll_retry(fds, 2, timeout) < 0) throw std::system_error(errno, std::generic_category(), "poll");
        if (fds[1].revents) break;
        std::lock_guard lock(mutex_);
        if (fds[0].revents & POLLIN) read_events(buf);
        expire_moves();
      }
    } catch (const std::exception& e) {
      channel_.push({ChangeResult::Kind::Error, {}, e.what()});
    }
    channel_.close();
  }

  void read_events(std::vector<char>& buf) {
    for (;;) {
      ssize_t len = read_some(fd_.get(), buf.data(), buf.size());
      if (len < 0) {
        if (errno == EAGAIN) return;
        throw std::system_error(errno, std::generic_category(), "read inotify");
      }
      if (len == 0) return;
      for (ssize_t off = 0; off < len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
        handle(*ev);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) return resync_all();
    auto it = dir_of_wd_.find(ev.wd);
    if (it == dir_of_wd_.end()) return;  // a watch already given up
    const std::string dir = it->second;
    if (ev.mask & IN_IGNORED) {
      forget(ev.wd);
      return;
    }
    if (ev.mask & IN_UNMOUNT) {
      if (auto root = root_of(dir)) root_gone(*root);
      return;
    }
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      if (roots_.count(dir)) root_gone(dir);  // other folders are followed through their parent
      return;
    }
    if (ev.len == 0) return;
    const std::string path = join(dir, std::string_view(ev.name, ::strnlen(ev.name, ev.len)));
    if (ev.mask & IN_ISDIR) {
      if (ev.mask & IN_MOVED_FROM) {
        moves_[ev.cookie] = Move{path, std::chrono::steady_clock::now() + kMovePairing};
      } else if (ev.mask & IN_MOVED_TO) {
        auto m = moves_.find(ev.cookie);
        if (m == moves_.end()) return new_folder(path);
        std::string old = std::move(m->second.path);
        moves_.erase(m);
        renamed(old, path);
      } else if (ev.mask & IN_CREATE) {
        new_folder(path);
      } else if (ev.mask & IN_DELETE) {
        drop_subtree(path);
        channel_.push_paths({path});
      }
      return;
    }
    if ((ev.mask & kFileChanges) && !pruned(path)) channel_.push_paths({path});
  }

  // Folders whose IN_MOVED_TO did not come: they were moved out of the watched trees.
  void expire_moves() {
    auto now = std::chrono::steady_clock::now();
    for (auto it = moves_.begin(); it != moves_.end();) {
      if (it->second.deadline > now) {
        ++it;
        continue;
      }
      drop_subtree(it->second.path);
      channel_.push_paths({it->second.path});
      it = moves_.erase(it);
    }
  }

  void new_folder(const std::string& path) {
    auto root = root_of(path);
    if (!root || pruned(path)) return;
    std::vector<std::string> paths{path};
    add_tree(*root, path, &paths);
    channel_.push_paths(paths);
  }

  void renamed(const std::string& old_path, const std::string& new_path) {
    std::vector<int> old_watches = take_subtree(old_path);
    std::vector<std::string> paths{old_path};
    auto root = root_of(new_path);
    if (root && !pruned(new_path)) {
      paths.push_back(new_path);
      add_tree(*root, new_path, &paths);  // the same folders answer with their existing watches
    }
    for (int wd : old_watches)
      if (!dir_of_wd_.count(wd)) ::inotify_rm_watch(fd_.get(), wd);
    channel_.push_paths(paths);
  }

  void root_gone(const std::string& root) {
    drop_subtree(root);
    roots_.erase(root);
    for (auto it = moves_.begin(); it != moves_.end();)
      it = is_under(it->second.path, root) ? moves_.erase(it) : std::next(it);
    channel_.push({ChangeResult::Kind::RootGone, {root}, {}});
  }

  // Events were lost: watch every folder that is there now, give up the watches of folders that are
  // gone, and ask for a rescan of every root.
  void resync_all() {
    moves_.clear();
    std::vector<std::string> gone, kept;
    for (auto& [root, r] : roots_) {
      struct stat st {};
      if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != r.dev) {
        gone.push_back(root);
        continue;
      }
      std::vector<int> before = take_subtree(root);
      add_tree(root, root, nullptr);
      for (int wd : before)
        if (!dir_of_wd_.count(wd)) ::inotify_rm_watch(fd_.get(), wd);
      kept.push_back(root);
    }
    for (const auto& root : gone) root_gone(root);
    if (!kept.empty()) channel_.push({ChangeResult::Kind::Rescan, kept, {}});
  }

  // Watches `top` and the folders below it (each watched before it is listed, so a file created
  // meanwhile is either listed or reported), appending the paths of the folders, files and links found
  // below `top` to `found` when given. Answers the error of `top`'s own watch, or 0.
  int add_tree(const std::string& root, const std::string& top, std::vector<std::string>* found) {
    const Root& r = roots_.at(root);
    std::vector<std::string> stack{top};
    int top_error = 0;
    bool first = true;
    while (!stack.empty()) {
      std::string dir = std::move(stack.back());
      stack.pop_back();
      int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), kFolderMask);
      int err = wd < 0 ? errno : 0;
      if (first) top_error = err;
      first = false;
      if (wd >= 0) {
        remember(wd, dir);
      } else if (err == ENOSPC) {
        limit_reached();
        if (!found) break;  // nothing more can be watched, and nothing found is wanted
      } else if (!found || err == ENOENT || err == ENOTDIR) {
        continue;
      }
      UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dfd) continue;
      DIR* d = ::fdopendir(dfd.get());
      if (!d) continue;
      dfd.release();  // the folder stream owns it now
      while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string child = join(dir, name);
        if (r.prune && r.prune(child)) continue;
        unsigned char type = e->d_type;
        if (type == DT_DIR || type == DT_UNKNOWN) {
          struct stat st {};
          if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          if (S_ISDIR(st.st_mode)) {
            if (st.st_dev != r.dev) continue;  // never into another mount
            if (found) found->push_back(child);
            stack.push_back(std::move(child));
            continue;
          }
          type = S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
        }
        if (found && (type == DT_REG || type == DT_LNK)) found->push_back(std::move(child));
      }
      ::closedir(d);
    }
    return top_error;
  }

  void limit_reached() {
    if (limit_reported_) return;
    limit_reported_ = true;
    channel_.push({ChangeResult::Kind::Error, {}, watch_limit_text()});
  }

  void remember(int wd, const std::string& dir) {
    if (auto it = dir_of_wd_.find(wd); it != dir_of_wd_.end() && it->second != dir) {
      auto old = wd_of_dir_.find(it->second);
      if (old != wd_of_dir_.end() && old->second == wd) wd_of_dir_.erase(old);
    }
    if (auto it = wd_of_dir_.find(dir); it != wd_of_dir_.end() && it->second != wd) dir_of_wd_.erase(it->second);
    dir_of_wd_[wd] = dir;
    wd_of_dir_[dir] = wd;
  }

  void forget(int wd) {
    auto it = dir_of_wd_.find(wd);
    if (it == dir_of_wd_.end()) return;
    auto d = wd_of_dir_.find(it->second);
    if (d != wd_of_dir_.end() && d->second == wd) wd_of_dir_.erase(d);
    dir_of_wd_.erase(it);
  }

  // Removes the folder and everything below it from the maps; answers their watches.
  std::vector<int> take_subtree(const std::string& dir) {
    std::vector<int> out;
    auto take = [&](std::map<std::string, int>::iterator it) {
      out.push_back(it->second);
      dir_of_wd_.erase(it->second);
      return wd_of_dir_.erase(it);
    };
    if (auto it = wd_of_dir_.find(dir); it != wd_of_dir_.end()) take(it);
    const std::string prefix = below_prefix(dir);
    for (auto it = wd_of_dir_.lower_bound(prefix);
         it != wd_of_dir_.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
      it = take(it);
    return out;
  }

  void drop_subtree(const std::string& dir) {
    for (int wd : take_subtree(dir)) ::inotify_rm_watch(fd_.get(), wd);
  }

  std::optional<std::string> root_of(const std::string& path) const {
    std::optional<std::string> best;
    for (const auto& [root, r] : roots_)
      if (is_under(path, root) && (!best || root.size() > best->size())) best = root;
    return best;
  }

  bool pruned(const std::string& path) const {
    auto root = root_of(path);
    if (!root) return true;
    const Root& r = roots_.at(*root);
    return path != *root && r.prune && r.prune(path);
  }

  UniqueFd fd_;
  UniqueFd wake_;
  std::mutex mutex_;  // guards everything below; held by the reader for one read of the queue
  std::map<std::string, Root> roots_;
  std::unordered_map<int, std::string> dir_of_wd_;
  std::map<std::string, int> wd_of_dir_;  // ordered, so a folder's subtree is one range
  std::unordered_map<uint32_t, Move> moves_;
  bool limit_reported_ = false;
  ChangeChannel channel_;
  std::thread reader_;  // last: started when everything else exists
};

}  // namespace

std::unique_ptr<ChangeSource> make_inotify_change_source() { return std::make_unique<InotifySource>(); }

}  // namespace kolvanet
