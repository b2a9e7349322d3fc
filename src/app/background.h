#pragma once
// Counts the finite background jobs that commands start (scans, loads), so a caller without a window
// (the developer command, tests) can wait until they are done. Endless workers are not counted.
#include <chrono>

namespace kolvanet {

class BackgroundJob {
 public:
  BackgroundJob();
  ~BackgroundJob();
  BackgroundJob(const BackgroundJob&) = delete;
  BackgroundJob& operator=(const BackgroundJob&) = delete;
};

// Waits until no job runs or the time is up; answers whether all jobs ended.
bool wait_for_background_jobs(std::chrono::milliseconds limit);

}  // namespace kolvanet
