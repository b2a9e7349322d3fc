/*
 * Compares the removal counts noted when a mark is made with the current ones, so one increment
 * stops the marks taken earlier, while a mark taken later starts from the new counts.
 */
#include "cloud/cloud_state.h"

namespace kolvanet {

CloudStopMark::CloudStopMark(const AppHandle& app, std::string source)
    : state_(app.registry().obtain<CloudState>()), source_(std::move(source)) {
  std::lock_guard lock(state_->removals_mutex);
  // operator[] enters a drive without removals as 0, so its first removal (0 to 1) shows as a
  // difference.
  drive_removals_ = state_->removals[source_];
  all_removals_ = state_->removals_of_all;
}

bool CloudStopMark::stopped_locked() const {
  auto it = state_->removals.find(source_);
  return state_->removals_of_all != all_removals_ || (it != state_->removals.end() && it->second != drive_removals_);
}

bool CloudStopMark::stopped() const {
  std::lock_guard lock(state_->removals_mutex);
  return stopped_locked();
}

WriteGuard CloudStopMark::write_lock(Database& db) const {
  auto w = db.write_lock();
  // Asked with the write lock held, so a removal counted during the wait for it is seen.
  if (stopped()) throw CloudRunStopped();
  return w;
}

void stop_cloud_work(const AppHandle& app, const std::optional<std::string>& source) {
  auto& state = app.shared<CloudState>();
  {
    std::lock_guard lock(state.removals_mutex);
    if (source) ++state.removals[*source];
    else ++state.removals_of_all;
  }
  // The stopped run ends at its next request or write; a new run need not wait for that.
  std::lock_guard lock(state.runs_mutex);
  if (source) state.running.erase(*source);
  else state.running.clear();
}

}  // namespace kolvanet
