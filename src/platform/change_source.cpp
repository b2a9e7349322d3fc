/*
 * Passes file changes from a producing thread to a reader through one queue guarded by a mutex.
 * The set of queued paths mirrors the Paths results still waiting: push_paths adds to both, next
 * removes from both.
 */
#include "platform/change_source.h"

namespace kolvanet {

void ChangeChannel::push_paths(const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  bool added = false;
  for (const auto& p : paths) {
    if (!queued_paths_.insert(p).second) continue;
    // Paths join only the last entry, so a Rescan or other result queued between them keeps its
    // place in the order.
    if (queue_.empty() || queue_.back().kind != ChangeResult::Kind::Paths) queue_.push_back({});
    queue_.back().paths.push_back(p);
    added = true;
  }
  if (added) ready_.notify_one();
}

void ChangeChannel::push(ChangeResult result) {
  // Handed over before locking, because push_paths takes the same non-recursive mutex.
  if (result.kind == ChangeResult::Kind::Paths) return push_paths(result.paths);
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(result));
  ready_.notify_one();
}

std::optional<ChangeResult> ChangeChannel::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) {
    if (closed_) return ChangeResult{ChangeResult::Kind::Closed, {}, {}};
    return std::nullopt;
  }
  ChangeResult r = std::move(queue_.front());
  queue_.pop_front();
  // Forgotten once taken, so a later change to the same path is queued again.
  if (r.kind == ChangeResult::Kind::Paths)
    for (const auto& p : r.paths) queued_paths_.erase(p);
  return r;
}

void ChangeChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  ready_.notify_all();
}

bool ChangeChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace kolvanet
