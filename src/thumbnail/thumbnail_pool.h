#pragma once
// The worker pool of thumbnail jobs: a fixed number of threads taking jobs first in, first out.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kolvanet {

class ThumbnailPool {
 public:
  explicit ThumbnailPool(size_t threads);
  // Stops taking jobs, lets the running ones end and joins the threads; queued jobs are dropped.
  ~ThumbnailPool();
  ThumbnailPool(const ThumbnailPool&) = delete;
  ThumbnailPool& operator=(const ThumbnailPool&) = delete;

  void submit(std::function<void()> job);
  // Waits until no job is queued or running (tests, benchmarks).
  void wait_idle();
  size_t thread_count() const { return threads_.size(); }

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<std::function<void()>> queue_;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// max(processors available to the process − 2, 2).
size_t thumbnail_thread_count();
// Builds the process-wide pool once (later calls keep the first); it lives until the process ends.
void build_thumbnail_pool();
// The process-wide pool, or null before build_thumbnail_pool.
ThumbnailPool* thumbnail_pool();

}  // namespace kolvanet
