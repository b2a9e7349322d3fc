#pragma once
// The worker pool of thumbnail jobs: a fixed number of threads taking jobs first in, first out.
#include <cstddef>
#include <memory>

#include "base/app_handle.h"
#include "base/worker_pool.h"

namespace kolvanet {

// Thumbnail jobs nobody waits for once the pool goes: queued ones are dropped when it stops.
class ThumbnailPool : public WorkerPool {
 public:
  explicit ThumbnailPool(size_t threads)
      : WorkerPool({.area = "thumb", .name = "thumbnail", .threads = threads,
                    .on_stop = WorkerPoolOptions::OnStop::DropQueued}) {}
};

// max(processors available to the process − 2, 2).
size_t thumbnail_thread_count();
// Builds the application's pool once (later calls keep the first); it lives in the application's
// ThumbnailState and stops with it.
void build_thumbnail_pool(const AppHandle& app);
// The application's pool, or null before build_thumbnail_pool.
std::shared_ptr<ThumbnailPool> thumbnail_pool(const AppHandle& app);

}  // namespace kolvanet
