/*
 * Keeps watched roots and pushed results apart. watch() and unwatch() edit sets under mutex_,
 * while results go from push() through channel_ to next(), unchecked against those roots. channel_
 * is used without mutex_, so a waiting next() does not hold up watch().
 */
#pragma once
// A change source for tests: results are pushed by the test; watch calls are recorded and can be
// made to fail.
#include <map>
#include <set>
#include <system_error>

#include "platform/change_source.h"

namespace kolvanet {

class FakeChangeSource : public ChangeSource {
 public:
  void watch(const std::string& root, Prune prune) override {
    std::lock_guard lock(mutex_);
    // Thrown before anything is recorded, so a failed watch leaves an earlier one of the same root
    // as it was.
    if (failing_.count(root)) throw std::system_error(ENOENT, std::generic_category(), "no such root");
    watched_.insert(root);
    prunes_[root] = std::move(prune);
  }
  void unwatch(const std::string& root) override {
    std::lock_guard lock(mutex_);
    watched_.erase(root);
  }
  std::optional<ChangeResult> next(std::chrono::milliseconds timeout) override { return channel_.next(timeout); }
  void close() override { channel_.close(); }

  // Test side.
  void push(ChangeResult r) { channel_.push(std::move(r)); }
  void push_paths(const std::vector<std::string>& paths) { channel_.push_paths(paths); }
  void fail_root(const std::string& root, bool fail) {
    std::lock_guard lock(mutex_);
    if (fail) failing_.insert(root);
    else failing_.erase(root);
  }
  std::set<std::string> watched() const {
    std::lock_guard lock(mutex_);
    return watched_;
  }
  // Asks the last prune given for root, which unwatch() keeps. It runs under mutex_, so it must
  // not call back into this object.
  bool pruned(const std::string& root, const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = prunes_.find(root);
    return it != prunes_.end() && it->second && it->second(path);
  }

 private:
  mutable std::mutex mutex_;
  ChangeChannel channel_;
  std::set<std::string> watched_, failing_;
  std::map<std::string, Prune> prunes_;
};

}  // namespace kolvanet
