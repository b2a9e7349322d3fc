#pragma once
// The background load of the AI engine: `start_ai_load` starts one load thread unless the engine is
// ready or a load runs; the thread fetches the missing model files, then `load_ai_engine` creates the
// encoder sessions, loads the tokenizer and the whitening table and builds both indexes. The outcome
// goes to the page as "ai:ready" (true or false); failures go to report_error.
#include <filesystem>
#include <functional>
#include <memory>

#include "base/app_handle.h"

namespace kolvanet {

class AiEngine;

// The two steps of a load, each throwing with its failure's text. The engine's defaults are
// ensure_model_files on its models folder and load_ai_engine on the data directory; tests replace them.
struct AiLoadSteps {
  std::function<void(const AppHandle&, AiEngine&)> fetch;
  std::function<void(AiEngine&)> load;
};
AiLoadSteps default_ai_load_steps();

// The body of the load thread: fetch ("[ai] model download failed: {e}"), load ("[ai] background load
// failed: {e}"); sets the engine's `ready` on success, then clears its `loading` and emits "ai:ready".
void ai_background_load(const AppHandle& app, const std::shared_ptr<AiEngine>& engine);

// Fills the engine from its models folder and builds the indexes over the catalogue in `data_dir`.
// What an earlier, failed load already put in place is kept. A model file the runtime refuses is
// deleted (the next load fetches it again); so are a vocabulary or a whitening table that do not load,
// which are reported and left out ("[ai] tokenizer load failed: {e}", "[ai] whiten params load failed:
// {e}"). The catalogue not opening or an index not building fails the load. Throws AiError/DbError.
void load_ai_engine(AiEngine& engine, const std::filesystem::path& data_dir);

}  // namespace kolvanet
