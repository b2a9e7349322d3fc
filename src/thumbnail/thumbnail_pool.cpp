#include "thumbnail/thumbnail_pool.h"

#include <system_error>

#include "base/background.h"
#include "base/parallel.h"
#include "thumbnail/thumbnail_state.h"

namespace kolvanet {

size_t thumbnail_thread_count() { return pool_thread_count(); }

void build_thumbnail_pool(const AppHandle& app) {
  auto& state = app.shared<ThumbnailState>();
  std::lock_guard lock(state.pool_mutex);
  if (!state.pool) state.pool = std::make_shared<ThumbnailPool>(thumbnail_thread_count());
}

std::shared_ptr<ThumbnailPool> thumbnail_pool(const AppHandle& app) {
  if (!app) return nullptr;
  auto& state = app.shared<ThumbnailState>();
  std::lock_guard lock(state.pool_mutex);
  return state.pool;
}

ThumbnailState::~ThumbnailState() {
  // The application's last handle may go with a job that ran on the pool (its captures end on a pool
  // thread), and a thread cannot wait for itself: another thread stops the pool then.
  if (!pool || !pool->is_own_thread()) return;
  auto holder = std::make_shared<std::shared_ptr<ThumbnailPool>>(std::move(pool));
  try {
    start_background("thumb", "thumbnail stop", [holder] { holder->reset(); });
  } catch (const std::system_error&) {
    // No thread to stop it on: the pool is left to the end of the process rather than deadlock.
    new std::shared_ptr<ThumbnailPool>(std::move(*holder));
  }
}

}  // namespace kolvanet
