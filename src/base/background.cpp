/*
 * Runs work on detached threads and keeps one count of the finite jobs among them. The count rises
 * when a BackgroundJob is made and falls when it is destroyed; the job object moves into the
 * thread beside its work, so a waiter on the condition variable wakes once the last one has gone.
 */
#include "base/background.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error_report.h"

namespace kolvanet {

namespace {
std::mutex g_mutex;
std::condition_variable g_cv;
int g_running = 0;

void start_thread(const std::string& area, const std::string& name, std::function<void()> work,
                  std::unique_ptr<BackgroundJob> job) {
  // The lambda owns the job, so if the thread cannot start, unwinding destroys the job and takes
  // it off the count again.
  std::thread t([area, name, work = std::move(work), job = std::move(job)]() mutable {
    name_this_thread(name);
    try {
      work();
    } catch (const std::exception& e) {
      report_error("[" + area + "] " + name + " failed: " + e.what());
    } catch (...) {
      report_error("[" + area + "] " + name + " failed");
    }
    // Comes after the catch blocks, so a failure is reported before the job stops counting. A
    // service thread holds a null pointer here.
    job.reset();
  });
  t.detach();
}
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

void start_background(const std::string& area, const std::string& name, std::function<void()> work) {
  start_thread(area, name, std::move(work), std::make_unique<BackgroundJob>());
}

void start_service_thread(const std::string& area, const std::string& name, std::function<void()> work) {
  start_thread(area, name, std::move(work), nullptr);
}

void name_this_thread(const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

void lower_this_thread_priority() {
  // On Linux a thread's nice value is its own: PRIO_PROCESS with the thread's id changes only it.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
}

}  // namespace kolvanet
