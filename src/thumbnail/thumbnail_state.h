#pragma once
// The thumbnail subsystem's state, one per application (made on first use through the handle).
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "base/app_handle.h"
#include "base/busy_checks.h"

namespace kolvanet {

struct PhoneThumbnailJob;
class ThumbnailPool;
// Takes a phone job in request order on the requesting thread and answers the work that one pool
// thread should then do (empty when a pool thread is already at it). The phone code plugs it in;
// until then a phone request only clears its mark.
using PhoneThumbnailRunner = std::function<std::function<void()>(const PhoneThumbnailJob&)>;

struct ThumbnailState {
  ThumbnailState() = default;
  // Stops the pool: queued jobs are dropped, running ones end first.
  ~ThumbnailState();
  ThumbnailState(const ThumbnailState&) = delete;
  ThumbnailState& operator=(const ThumbnailState&) = delete;

  // The pool the application's thumbnail jobs run on, built at start-up (build_thumbnail_pool); none
  // before. Its queued jobs hold the application only weakly, so the two never keep each other.
  std::mutex pool_mutex;
  std::shared_ptr<ThumbnailPool> pool;
  // The paths whose job waits or runs: a path is queued once.
  std::mutex in_flight_mutex;
  std::unordered_set<std::string> in_flight;
  std::mutex runner_mutex;
  PhoneThumbnailRunner phone_runner;

  // Work of a higher layer that thumbnail jobs give way to: while any check says busy (a duplicate
  // analysis runs), a job is dropped when its turn comes.
  BusyChecks pause_jobs;
};

// True when the application's thumbnail jobs are to be dropped now; false for a handle without an
// application.
inline bool thumbnail_jobs_paused(const AppHandle& app) {
  return app && app.shared<ThumbnailState>().pause_jobs.any();
}

}  // namespace kolvanet
