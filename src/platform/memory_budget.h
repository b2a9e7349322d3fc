#pragma once
// A budget of bytes shared by threads that make large temporary allocations (the picture decoders): a
// thread reserves what it is about to allocate and waits while others hold too much, so that many
// large pictures decoded at once cannot exhaust memory. Requests are served in arrival order; one
// larger than the whole budget waits until nothing else is held and then runs alone. A thread that
// already holds part of the budget (two pictures at once) is never made to wait: it could be waiting
// for itself.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <map>
#include <mutex>
#include <thread>

namespace kolvanet {

class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t limit) : limit_(limit) {}
  // Waits until `bytes` fit, then holds them until the last copy of the returned token is dropped.
  std::shared_ptr<const void> reserve(uint64_t bytes);
  uint64_t limit() const { return limit_; }
  uint64_t held() const;

 private:
  void release(uint64_t bytes, std::thread::id holder);

  const uint64_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t held_ = 0;
  uint64_t next_ticket_ = 0;  // arrival order
  uint64_t serving_ = 0;      // the ticket whose turn it is
  std::map<std::thread::id, int> holders_;  // reservations held, by the thread that made them
};

// The budget of the picture decoders: an eighth of the physical memory, at least 256 MiB and at most
// 2 GiB. Its first use also has the allocator keep freed heap for the next picture instead of giving it
// back to the system each time (return_free_heap gives it back).
MemoryBudget& decoder_memory_budget();

// Gives the heap's free pages back to the system. After a job that peaked high (the first scan of a big
// drive, a duplicate analysis) the allocator would otherwise keep them, and the process stays that large
// while idle.
void return_free_heap();

}  // namespace kolvanet
