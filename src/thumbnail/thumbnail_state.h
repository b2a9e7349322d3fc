#pragma once
// The thumbnail subsystem's state, one per application (made on first use through the handle).
#include "base/app_handle.h"
#include "base/busy_checks.h"

namespace kolvanet {

struct ThumbnailState {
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
