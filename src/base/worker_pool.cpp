/*
 * Runs submitted jobs on threads started by the constructor. The queue, the running count and the
 * stop flags are shared under mutex_; wake_ rouses workers for a job or a stop, idle_ rouses
 * wait_idle when the last job is done.
 */
#include "base/worker_pool.h"

#include <exception>

#include "base/background.h"
#include "base/error_report.h"

namespace kolvanet {

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(std::move(options)) {
  const size_t n = options_.threads > 0 ? options_.threads : 1;
  // A constructor that throws gets no destructor call, and destroying a joinable std::thread ends
  // the process, so threads already started are joined here.
  try {
    threads_.reserve(n);
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] {
      name_this_thread(options_.name);
      work();
    });
  } catch (...) {
    stop_and_join(true);
    throw;
  }
}

WorkerPool::~WorkerPool() { stop_and_join(options_.on_stop == WorkerPoolOptions::OnStop::DropQueued); }

void WorkerPool::stop_and_join(bool drop_queued) {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a worker about to sleep on wake_ cannot miss the change.
    stopping_ = true;
    drop_queued_ = drop_queued;
    if (drop_queued) queue_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void WorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

bool WorkerPool::is_own_thread() const {
  const auto me = std::this_thread::get_id();
  for (const auto& t : threads_)
    if (t.get_id() == me) return true;
  return false;
}

// Must not be called from a job of this pool: that job counts in running_, so the wait would not
// end.
void WorkerPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // When queued jobs are to be run, a stopping worker leaves only once the queue is empty.
      if (stopping_ && (drop_queued_ || queue_.empty())) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      // Counted in the same locked section as the pop, so wait_idle cannot see an empty queue
      // while this job is uncounted.
      ++running_;
    }
    try {
      job();
    } catch (const std::exception& e) {
      report_error("[" + options_.area + "] job failed: " + e.what());
    } catch (...) {
      report_error("[" + options_.area + "] job failed");
    }
    job = nullptr;  // a job's captures go before it counts as done
    {
      std::lock_guard lock(mutex_);
      --running_;
      if (queue_.empty() && running_ == 0) idle_.notify_all();
    }
  }
}

}  // namespace kolvanet
