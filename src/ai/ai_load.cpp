#include "ai/ai_load.h"

#include <system_error>

#include "ai/ai_engine.h"
#include "ai/ann_index.h"
#include "ai/model_files.h"
#include "ai/onnx_session.h"
#include "ai/tokenizer.h"
#include "ai/whitening.h"
#include "base/background.h"
#include "base/error_report.h"
#include "db/database.h"
#include "platform/data_dir.h"

namespace kolvanet {

AiLoadSteps default_ai_load_steps() {
  AiLoadSteps steps;
  steps.fetch = [](const AppHandle& app, AiEngine& engine) {
    ensure_model_files(app, engine.models_dir(), engine.download_limits());
  };
  steps.load = [](AiEngine& engine) { load_ai_engine(engine, data_dir()); };
  return steps;
}

void ai_background_load(const AppHandle& app, const std::shared_ptr<AiEngine>& engine) {
  const AiLoadSteps steps = engine->load_steps();
  try {
    steps.fetch(app, *engine);
  } catch (const std::exception& e) {
    report_error(std::string("[ai] model download failed: ") + e.what());
    engine->loading = false;
    app.emit("ai:ready", false);
    return;
  }
  try {
    steps.load(*engine);
  } catch (const std::exception& e) {
    engine->loading = false;
    report_error(std::string("[ai] background load failed: ") + e.what());
    app.emit("ai:ready", false);
    return;
  }
  engine->ready = true;
  engine->loading = false;
  app.emit("ai:ready", true);
}

void start_ai_load(const AppHandle& app, const std::shared_ptr<AiEngine>& engine) {
  if (engine->ready.load()) {
    app.emit("ai:ready", true);
    return;
  }
  if (engine->loading.exchange(true)) return;
  try {
    start_background("ai", "ai-load", [app, engine] { ai_background_load(app, engine); });
  } catch (const std::exception& e) {
    engine->loading = false;
    report_error(std::string("[ai] background load failed: ") + e.what());
    app.emit("ai:ready", false);
  }
}

namespace {

void remove_file(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

}  // namespace

void load_ai_engine(AiEngine& engine, const std::filesystem::path& data_dir) {
  const std::filesystem::path models = engine.models_dir();
  std::error_code ec;
  if (!engine.loaded()) {
    try {
      engine.set_encoder_sessions(open_encoder_sessions(models));
    } catch (const ModelFileError& e) {
      remove_file(e.file());
      throw;
    }
  }

  const auto vocab = models / kVocabularyFile;
  if (!engine.tokenizer().loaded() && std::filesystem::exists(vocab, ec)) {
    try {
      engine.tokenizer().load(vocab);
    } catch (const std::exception& e) {
      report_error(std::string("[ai] tokenizer load failed: ") + e.what());
      remove_file(vocab);
    }
  }

  const auto whiten = models / kWhitenParamsFile;
  if (!engine.whiten_params() && std::filesystem::exists(whiten, ec)) {
    try {
      engine.set_whiten_params(std::make_shared<const WhitenParams>(load_whiten_params(whiten)));
    } catch (const std::exception& e) {
      report_error(std::string("[ai] whiten params load failed: ") + e.what());
      remove_file(whiten);
    }
  }

  if (engine.raw_index() && engine.whitened_index()) return;
  std::shared_ptr<Database> db = Database::open(data_dir);
  auto params = engine.whiten_params();
  // The graphs keep their vectors in 8-bit steps and re-rank by the catalogue's stored embeddings.
  auto options = [&](const std::shared_ptr<const WhitenParams>& whiten) {
    AnnBuildOptions o = catalogue_build_options(*db, whiten != nullptr);
    o.vectors = catalogue_vector_source(db, whiten);
    return o;
  };
  if (!engine.raw_index() && !engine.whitened_index()) {
    // Both from one reading of the rows.
    EmbeddingRows rows = read_embedding_rows(*db);
    EmbeddingRows copy = rows;
    engine.set_raw_index(build_ann_index_from_rows(std::move(copy), nullptr, options(nullptr)));
    engine.set_whitened_index(build_ann_index_from_rows(std::move(rows), params.get(), options(params)));
    return;
  }
  if (!engine.raw_index()) engine.set_raw_index(build_ann_index(*db, nullptr, options(nullptr)));
  if (!engine.whitened_index()) engine.set_whitened_index(build_ann_index(*db, params.get(), options(params)));
}

}  // namespace kolvanet
