#pragma once
// A recursive source of file-system changes: which paths below the watched folders were created,
// changed or removed. Its reader asks the disk what each path is now, so a result names paths only.
// Production uses inotify (make_inotify_change_source); tests feed a FakeChangeSource
// (testsupport/platform/change_source_fake.h).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace kolvanet {

struct ChangeResult {
  enum class Kind {
    Paths,     // `paths` were created, changed or removed
    Rescan,    // changes were lost: `paths` are the roots whose state is no longer known
    RootGone,  // `paths` holds one root that is watched no longer (unmounted, deleted, moved away)
    Error,     // `error` tells what went wrong
    Closed,    // the source was closed; nothing follows
  };
  Kind kind = Kind::Paths;
  std::vector<std::string> paths;
  std::string error;
};

class ChangeSource {
 public:
  // Answers true for a folder or file to leave out.
  using Prune = std::function<bool(const std::string& path)>;
  virtual ~ChangeSource() = default;
  // Watches `root` and every folder below it that `prune` keeps, without following links or
  // crossing into another mount point. Throws std::system_error when the root cannot be watched.
  virtual void watch(const std::string& root, Prune prune) = 0;
  // Stops watching a root given to watch(); its pending changes are still delivered.
  virtual void unwatch(const std::string& root) = 0;
  // The next result, waiting up to `timeout`; none when nothing came in time.
  virtual std::optional<ChangeResult> next(std::chrono::milliseconds timeout) = 0;
  // Ends the source; next() then answers Closed once everything queued is taken. Any thread.
  virtual void close() = 0;
};

// The queue between a source's own thread and its reader. Paths waiting to be taken are held once:
// a path reported again before it is taken adds nothing.
class ChangeChannel {
 public:
  void push_paths(const std::vector<std::string>& paths);
  void push(ChangeResult result);
  std::optional<ChangeResult> next(std::chrono::milliseconds timeout);
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ChangeResult> queue_;
  std::unordered_set<std::string> queued_paths_;
  bool closed_ = false;
};

// The production source on inotify. Throws std::system_error when inotify cannot be set up.
std::unique_ptr<ChangeSource> make_inotify_change_source();

}  // namespace kolvanet
