#include "platform/memory_budget.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>

namespace kolvanet {

std::shared_ptr<const void> MemoryBudget::reserve(uint64_t bytes) {
  const auto me = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  if (holders_.count(me) == 0) {
    const uint64_t ticket = next_ticket_++;
    changed_.wait(lock, [&] { return serving_ == ticket && (held_ == 0 || bytes <= limit_ - std::min(limit_, held_)); });
    ++serving_;
  }
  held_ += bytes;
  ++holders_[me];
  lock.unlock();
  changed_.notify_all();  // the next ticket may fit too
  // The token owns nothing but the release; its deleter runs when the last copy goes, on any thread.
  return std::shared_ptr<const void>(this, [bytes, me](MemoryBudget* budget) { budget->release(bytes, me); });
}

void MemoryBudget::release(uint64_t bytes, std::thread::id holder) {
  {
    std::lock_guard lock(mutex_);
    held_ -= bytes;
    if (--holders_[holder] == 0) holders_.erase(holder);
  }
  changed_.notify_all();
}

uint64_t MemoryBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

namespace {

// The decoders allocate and free buffers of several MiB for every picture (libheif and libde265 a dozen
// for a HEIC photo). By default the allocator hands those back to the system when they are freed, or
// maps them afresh, and the next picture pays a page fault for every 4 KiB of them again: a third of a
// HEIC picture's decode. Freed heap is instead kept up to 64 MiB at the top of each arena and buffers
// up to 32 MiB come from the heap; jobs give the rest back when they end (return_free_heap).
void keep_freed_heap() {
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace

MemoryBudget& decoder_memory_budget() {
  static MemoryBudget budget([] {
    keep_freed_heap();
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    const uint64_t physical = pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : 0;
    return std::clamp<uint64_t>(physical / 8, 256ull << 20, 2048ull << 20);
  }());
  return budget;
}

void return_free_heap() { ::malloc_trim(0); }

}  // namespace kolvanet
