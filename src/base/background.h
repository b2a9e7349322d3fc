#pragma once
// Background work. Finite jobs that commands start (scans, loads, analyses) are counted, so a caller
// without a window (the developer command, tests) can wait until they are done; endless workers are
// not counted. Every thread is started through start_background or start_service_thread: named,
// counted before the caller returns, and with an escaping exception reported instead of ending the
// process.
#include <chrono>
#include <functional>
#include <string>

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

// Starts a detached thread named `name` (at most 15 bytes are kept) for finite work, counted as a
// BackgroundJob from before this call returns until `work` ends. An exception escaping `work` goes to
// report_error as "[<area>] <name> failed: <what>". Throws std::system_error when no thread can start
// (nothing is counted then).
void start_background(const std::string& area, const std::string& name, std::function<void()> work);

// The same for a worker that runs for the life of the process (not counted).
void start_service_thread(const std::string& area, const std::string& name, std::function<void()> work);

// Names the calling thread (at most 15 bytes are kept).
void name_this_thread(const std::string& name);

// Lowers the calling thread's priority (nice 10) for work that should not compete with what the user
// waits on, such as reading the names into memory while the window first paints. Only the calling
// thread is affected; a thread cannot be raised again without privileges, so call it only on a
// thread started for that work.
void lower_this_thread_priority();

}  // namespace kolvanet
