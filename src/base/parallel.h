#pragma once
// Data-parallel loops over an index range, for the CPU-bound passes (hashing, index builds, scans of
// vectors). Threads are made for one loop and joined before it returns.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kolvanet {

// The processors this process may run on (its CPU set), at least 1.
unsigned available_cpus();
// The worker count of the shared pools: max(processors − 2, 2).
unsigned pool_thread_count();

// Calls fn(i, worker) for every i in [0, count) on `threads` threads (worker in [0, threads)), handing
// out indexes in chunks of `chunk`. The first exception thrown by fn stops the hand-out and is
// rethrown here after every thread has ended.
template <typename F>
void parallel_for(size_t count, unsigned threads, F&& fn, size_t chunk = 1) {
  if (count == 0) return;
  chunk = std::max<size_t>(chunk, 1);
  threads = std::max(1u, std::min<unsigned>(threads, unsigned((count + chunk - 1) / chunk)));
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_mutex;
  auto body = [&](unsigned worker) {
    try {
      for (;;) {
        if (failed.load(std::memory_order_relaxed)) return;
        size_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
        if (begin >= count) return;
        size_t end = std::min(count, begin + chunk);
        for (size_t i = begin; i < end; ++i) fn(i, worker);
      }
    } catch (...) {
      std::lock_guard lock(error_mutex);
      if (!error) error = std::current_exception();
      failed = true;
    }
  };
  if (threads == 1) {
    body(0);
  } else {
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    for (unsigned w = 1; w < threads; ++w) pool.emplace_back(body, w);
    body(0);
    for (auto& t : pool) t.join();
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace kolvanet
