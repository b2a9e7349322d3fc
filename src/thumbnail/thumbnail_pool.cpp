#include "thumbnail/thumbnail_pool.h"

#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "config/error_reporter.h"

namespace kolvanet {

ThumbnailPool::ThumbnailPool(size_t threads) {
  try {
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  } catch (...) {
    // Stop the threads already started before the failure leaves the constructor.
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
    throw;
  }
}

ThumbnailPool::~ThumbnailPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThumbnailPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void ThumbnailPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void ThumbnailPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    try {
      job();
    } catch (const std::exception& e) {
      report_error(std::string("[thumb] job failed: ") + e.what());
    } catch (...) {
      report_error("[thumb] job failed");
    }
    job = nullptr;  // a job's captures go before it counts as done
    {
      std::lock_guard lock(mutex_);
      --running_;
      if (queue_.empty() && running_ == 0) idle_.notify_all();
    }
  }
}

size_t thumbnail_thread_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 0;
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = int(std::thread::hardware_concurrency());
  return n > 4 ? size_t(n - 2) : 2;
}

namespace {
std::atomic<ThumbnailPool*> g_pool{nullptr};
std::once_flag g_pool_once;
}  // namespace

void build_thumbnail_pool() {
  // Never destroyed: its threads serve until the process ends. Start-up cannot go on without it.
  std::call_once(g_pool_once, [] {
    try {
      g_pool.store(new ThumbnailPool(thumbnail_thread_count()));
    } catch (const std::exception&) {
      std::fputs("Failed to build thumbnail pool\n", stderr);
      std::exit(101);
    }
  });
}

ThumbnailPool* thumbnail_pool() { return g_pool.load(); }

}  // namespace kolvanet
