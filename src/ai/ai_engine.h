#pragma once
// The AI engine's state: readiness, the background load, the encoders, the whitening table and the
// two nearest-neighbour indexes (over the stored and over the whitened picture embeddings), each a
// shared handle copied under the engine lock and used after it is released, and the engine's
// tokenizer. The engine starts with nothing loaded; the background load (ai_load.h) fills it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai/ai_load.h"
#include "ai/ann_index.h"
#include "ai/embedding.h"
#include "ai/model_files.h"
#include "ai/onnx_session.h"
#include "ai/tokenizer.h"
#include "ai/whitening.h"
#include "base/app_handle.h"
#include "base/busy_checks.h"

namespace kolvanet {

inline constexpr const char* kTokenizerNotLoaded = "分词器未加载";
inline constexpr const char* kEngineNotLoaded = "AI 引擎未加载";

class AiEngine : public std::enable_shared_from_this<AiEngine> {
 public:
  explicit AiEngine(std::string models_dir = {}) : models_dir_(std::move(models_dir)) {}
  virtual ~AiEngine() = default;

  const std::string& models_dir() const { return models_dir_; }

  std::atomic<bool> ready{false};    // the whole load ended well; read without a lock
  std::atomic<bool> loading{false};  // a background load runs (taken by an atomic exchange)
  // Work of higher layers the embedding worker gives way to (a duplicate analysis, a scan); each
  // adds its check at start-up.
  BusyChecks yield_to;

  // The query's text embedding (512 floats, L2-normalised) through the text encoder and the engine's
  // tokenizer; throws AiError with the encoder's text.
  virtual std::vector<float> embed_text_query(const std::string& text);

  // Copies of the encoder session handles, taken under the engine lock; null before a load.
  std::shared_ptr<EncoderSession> image_session() const;  // the first of the image sessions
  std::shared_ptr<EncoderSession> text_session() const;
  // Stores both sessions (dropping any earlier ones) and marks the engine loaded.
  void set_encoder_sessions(EncoderSessions sessions);
  bool loaded() const;
  // Shared handles copied under the engine lock; null when not loaded or not built. The whitened
  // index holds the stored vectors as they are when no whitening table was loaded.
  virtual std::shared_ptr<const WhitenParams> whiten_params() const;
  virtual std::shared_ptr<AnnIndex> whitened_index() const;
  virtual std::shared_ptr<AnnIndex> raw_index() const;
  // Set by the load, each under the engine lock.
  void set_whiten_params(std::shared_ptr<const WhitenParams> params);
  void set_raw_index(std::shared_ptr<AnnIndex> index);
  void set_whitened_index(std::shared_ptr<AnnIndex> index);

  // The tokenizer loaded from the models folder's vocabulary (one engine per process holds the
  // process's tokenizer); empty until loaded.
  TokenizerSlot& tokenizer() { return tokenizer_; }

  // The steps of a background load (default_ai_load_steps() until replaced, by tests).
  void set_load_steps(AiLoadSteps steps);
  AiLoadSteps load_steps() const;
  // The bounds of the model downloads (the defaults until replaced, by tests).
  void set_download_limits(ModelDownloadLimits limits);
  ModelDownloadLimits download_limits() const;

 private:
  std::string models_dir_;
  mutable std::mutex mutex_;
  TokenizerSlot tokenizer_;
  std::optional<AiLoadSteps> load_steps_;
  ModelDownloadLimits download_limits_;
  std::optional<std::vector<std::shared_ptr<EncoderSession>>> image_sessions_;
  std::shared_ptr<EncoderSession> text_session_;
  bool loaded_ = false;
  std::shared_ptr<AnnIndex> raw_index_;
  std::shared_ptr<AnnIndex> whitened_index_;
  std::shared_ptr<const WhitenParams> whiten_;
};

inline std::shared_ptr<AnnIndex> ai_raw_index(const AiEngine& engine) { return engine.raw_index(); }
inline std::shared_ptr<AnnIndex> ai_whitened_index(const AiEngine& engine) { return engine.whitened_index(); }
inline std::shared_ptr<const WhitenParams> ai_whiten_params(const AiEngine& engine) { return engine.whiten_params(); }

// Emits "ai:ready" true when the engine is ready; otherwise starts the background load thread
// (ai_background_load) unless one is already running. Returns at once and never fails.
void start_ai_load(const AppHandle& app, const std::shared_ptr<AiEngine>& engine);

}  // namespace kolvanet
