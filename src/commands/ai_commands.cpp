// Picture search and the AI engine's status: `ai_ensure_loaded`, `ai_is_ready`,
// `ai_get_embedding_status`, and the async `ai_search_images` and `ai_similar_images`.
#include "ai/ai_engine.h"
#include "ai/picture_search.h"
#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "db/database.h"

namespace kolvanet {

// The descriptors after each body are decoded in the order written and passed to it in that order,
// so they must match its parameters one by one.
void register_ai_commands(CommandTable& t) {
  // The load is handed shared ownership of the engine, so the engine must itself be held by a
  // shared_ptr.
  t.add("ai_ensure_loaded",
        [](const AppHandle& app, AiEngine& engine) { start_ai_load(app, engine.shared_from_this()); },
        App{}, State<AiEngine>{"engine"});
  t.add("ai_is_ready",
        [](const AppHandle& app) {
          // Looking the engine up here instead of through a State descriptor makes an unregistered
          // engine answer false; a descriptor would fail the call.
          auto engine = app.state<AiEngine>();
          return engine && engine->ready.load();
        },
        App{});
  t.add("ai_get_embedding_status", ai_get_embedding_status, State<Database>{"db"});
  t.add_async("ai_search_images", ai_search_images, App{}, State<Database>{"db"}, State<AiEngine>{"engine"},
              Arg<std::string>{"query"}, Arg<std::optional<uint64_t>>{"limit"});
  t.add_async("ai_similar_images", ai_similar_images, App{}, State<Database>{"db"}, State<AiEngine>{"engine"},
              Arg<int64_t>{"fileId"}, Arg<std::optional<uint64_t>>{"limit"});
}

}  // namespace kolvanet
