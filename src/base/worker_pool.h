#pragma once
// A fixed set of named threads serving a queue of jobs first in, first out: the dispatcher's command
// thread and async pool, and the thumbnail pool. An exception escaping a job goes to report_error as
// "[<area>] job failed: <what>"; the thread goes on with the next job.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kolvanet {

struct WorkerPoolOptions {
  std::string area;     // the error-report area, e.g. "thumb"
  std::string name;     // the threads' name (at most 15 bytes are kept)
  size_t threads = 1;   // at least one thread is started
  // What the destructor does with jobs still queued: run them all before the threads end (replies
  // that callers wait for), or drop them (work nobody waits for any more).
  enum class OnStop { RunQueued, DropQueued } on_stop = OnStop::DropQueued;
};

class WorkerPool {
 public:
  // Throws std::system_error when a thread cannot start (the ones already started are stopped first).
  explicit WorkerPool(WorkerPoolOptions options);
  // Stops taking new jobs, handles the queued ones as the options say, lets the running ones end and
  // joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> job);
  // Waits until no job is queued or running (tests, benchmarks).
  void wait_idle();
  size_t thread_count() const { return threads_.size(); }
  // True on one of the pool's own threads (which cannot wait for the pool to end).
  bool is_own_thread() const;

 private:
  void work();
  void stop_and_join(bool drop_queued);
  WorkerPoolOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<std::function<void()>> queue_;
  size_t running_ = 0;
  bool stopping_ = false;
  bool drop_queued_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kolvanet
