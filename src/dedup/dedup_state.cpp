/*
 * Links the analysis to the thumbnail and AI work through one predicate that reads the running
 * flag each time it is called.
 */
#include "dedup/dedup_state.h"

#include "ai/ai_engine.h"
#include "thumbnail/thumbnail_state.h"

namespace kolvanet {

DedupState& dedup_state(const AppHandle& app) { return app.shared<DedupState>(); }

void install_dedup_state(const AppHandle& app) {
  auto state = app.registry().obtain<DedupState>();
  auto running = [state] { return state->running.load(); };
  app.shared<ThumbnailState>().pause_jobs.add(running);
  // An engine registered after this call gets no predicate.
  if (auto engine = app.state<AiEngine>()) engine->yield_to.add(running);
}

}  // namespace kolvanet
