#include "thumbnail/thumbnail_pool.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "base/parallel.h"

namespace kolvanet {

size_t thumbnail_thread_count() { return pool_thread_count(); }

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
