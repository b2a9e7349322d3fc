/*
 * Live BackgroundJob objects are counted in one process-wide number under a mutex; each destructor
 * subtracts its job and wakes the waiters, which test again for zero.
 */
#include "app/background.h"

#include <condition_variable>
#include <mutex>

namespace kolvanet {

namespace {
std::mutex g_mutex;
std::condition_variable g_cv;
int g_running = 0;
}  // namespace

BackgroundJob::BackgroundJob() {
  std::lock_guard lock(g_mutex);
  ++g_running;
}

BackgroundJob::~BackgroundJob() {
  {
    std::lock_guard lock(g_mutex);
    --g_running;
  }
  g_cv.notify_all();
}

bool wait_for_background_jobs(std::chrono::milliseconds limit) {
  std::unique_lock lock(g_mutex);
  return g_cv.wait_for(lock, limit, [] { return g_running == 0; });
}

}  // namespace kolvanet
