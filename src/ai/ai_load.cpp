#include "ai/ai_load.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "ai/ai_engine.h"
#include "ai/ann_index.h"
#include "ai/model_files.h"
#include "ai/onnx_session.h"
#include "ai/tokenizer.h"
#include "ai/whitening.h"
#include "base/background.h"
#include "base/error_report.h"
#include "base/parallel.h"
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

// A copy of the rows, its vectors copied in pieces side by side (at a million rows they are 2 GB).
EmbeddingRows copy_rows(const EmbeddingRows& rows) {
  EmbeddingRows copy;
  copy.ids = rows.ids;
  copy.vectors.resize(rows.vectors.size());
  constexpr size_t kPiece = size_t(1) << 20;  // floats
  parallel_for((rows.vectors.size() + kPiece - 1) / kPiece, pool_thread_count(), [&](size_t p, unsigned) {
    const size_t begin = p * kPiece, count = std::min(kPiece, rows.vectors.size() - begin);
    std::memcpy(copy.vectors.data() + begin, rows.vectors.data() + begin, count * sizeof(float));
  });
  return copy;
}

// Holds the graph builds back until the load has set up both indexes and the sessions, so that
// the work the first answer waits on gets every processor; opens when the load ends, however.
class GraphGate {
 public:
  void wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace

void load_ai_engine(AiEngine& engine, const std::filesystem::path& data_dir) {
  const std::filesystem::path models = engine.models_dir();
  std::error_code ec;
  // The encoder sessions are made on a thread of their own while the catalogue's rows are read and
  // the indexes set up; what the load made is put in place only once the sessions are there.
  std::optional<EncoderSessions> sessions;
  std::exception_ptr sessions_failure;
  std::thread sessions_thread;
  if (!engine.loaded()) {
    sessions_thread = std::thread([&] {
      try {
        sessions.emplace(open_encoder_sessions(models));
      } catch (...) {
        sessions_failure = std::current_exception();
      }
    });
  }
  auto gate = std::make_shared<GraphGate>();
  struct End {
    std::thread& sessions;
    GraphGate& gate;
    ~End() {
      if (sessions.joinable()) sessions.join();
      gate.open();
    }
  } end{sessions_thread, *gate};

  // The whitening table, read now for the whitened index and put in place with the rest.
  const auto whiten = models / kWhitenParamsFile;
  std::shared_ptr<const WhitenParams> params = engine.whiten_params();
  std::optional<std::string> whiten_failure;
  if (!params && std::filesystem::exists(whiten, ec)) {
    try {
      params = std::make_shared<const WhitenParams>(load_whiten_params(whiten));
    } catch (const std::exception& e) {
      whiten_failure = e.what();
    }
  }

  std::shared_ptr<AnnIndex> raw = engine.raw_index(), whitened = engine.whitened_index();
  std::exception_ptr index_failure;
  if (!raw || !whitened) {
    try {
      std::shared_ptr<Database> db = Database::open(data_dir);
      const auto expected = size_t(std::max<int64_t>(
          0, db->conn()->try_query_int64_or(0, "SELECT COUNT(*) FROM files WHERE embedding_status = 'done'")));
      // The graphs keep their vectors in 8-bit steps and re-rank by the catalogue's stored embeddings;
      // saved graphs are read from disk while the rows are.
      auto options = [&](const std::shared_ptr<const WhitenParams>& table) {
        AnnBuildOptions o = catalogue_build_options(*db, table != nullptr);
        o.vectors = catalogue_vector_source(db, table);
        o.before_graph = [gate] { gate->wait(); };
        preload_saved_graph(o, table.get(), expected);
        return o;
      };
      if (!raw && !whitened) {
        AnnBuildOptions raw_options = options(nullptr), whitened_options = options(params);
        // Both from one reading of the rows.
        EmbeddingRows rows = read_embedding_rows(*db);
        EmbeddingRows copy = copy_rows(rows);
        raw = build_ann_index_from_rows(std::move(copy), nullptr, std::move(raw_options));
        whitened = build_ann_index_from_rows(std::move(rows), params.get(), std::move(whitened_options));
      } else {
        if (!raw) raw = build_ann_index(*db, nullptr, options(nullptr));
        if (!whitened) whitened = build_ann_index(*db, params.get(), options(params));
      }
    } catch (...) {
      index_failure = std::current_exception();
    }
  }

  // The sessions first: when they fail, nothing else of this load is kept.
  if (sessions_thread.joinable()) sessions_thread.join();
  if (sessions_failure) {
    try {
      std::rethrow_exception(sessions_failure);
    } catch (const ModelFileError& e) {
      remove_file(e.file());
      throw;
    }
  }
  if (sessions) engine.set_encoder_sessions(std::move(*sessions));

  const auto vocab = models / kVocabularyFile;
  if (!engine.tokenizer().loaded() && std::filesystem::exists(vocab, ec)) {
    try {
      engine.tokenizer().load(vocab);
    } catch (const std::exception& e) {
      report_error(std::string("[ai] tokenizer load failed: ") + e.what());
      remove_file(vocab);
    }
  }
  if (whiten_failure) {
    report_error("[ai] whiten params load failed: " + *whiten_failure);
    remove_file(whiten);
  } else if (!engine.whiten_params() && params) {
    engine.set_whiten_params(params);
  }

  // The catalogue not opening or an index not building fails the load; the sessions stay.
  if (index_failure) std::rethrow_exception(index_failure);
  if (!engine.raw_index()) engine.set_raw_index(raw);
  if (!engine.whitened_index()) engine.set_whitened_index(whitened);
}

}  // namespace kolvanet
