#pragma once
// The picture-search engine as the catalogue queries see it: readiness, the background load, the
// text encoder, the whitening table and the nearest-neighbour index over the whitened picture
// embeddings. The engine starts with nothing loaded; the model binding plugs in by subclassing
// (or by setting the load hook) without changing its callers.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/app_handle.h"

namespace kolvanet {

inline constexpr size_t kEmbeddingDim = 512;

// Process-wide: set when the engine load has completed; read without a lock.
std::atomic<bool>& ai_ready_flag();
// Process-wide: set while a load runs (taken by an atomic exchange so two callers start one load).
std::atomic<bool>& ai_load_running_flag();

// The whitening table: out[i] = sum_k (x[k] - mean[k]) * matrix[k * 512 + i].
struct WhitenParams {
  std::vector<float> mean;    // 512 values
  std::vector<float> matrix;  // 512 x 512, row k holds the weights of input k
};

// Whitens a 512-value vector and L2-normalises it (a zero result is left as it is).
std::vector<float> whiten_embedding(const WhitenParams& params, const std::vector<float>& x);

// One hit of a nearest-neighbour search: the file id and 1 - cosine distance.
struct AnnHit {
  int64_t file_id = 0;
  float similarity = 0;
};

// An approximate nearest-neighbour index over picture embeddings.
class AnnIndex {
 public:
  virtual ~AnnIndex() = default;
  // At most min(count, 10000) hits, most similar first; positions without a file id are dropped.
  virtual std::vector<AnnHit> search(const std::vector<float>& query, size_t count) const = 0;
};

inline std::vector<AnnHit> ann_index_search(const AnnIndex& index, const std::vector<float>& query, size_t count) {
  return index.search(query, count);
}

// Failure of the text encoder, carrying its exact text ("分词器未加载", "AI 引擎未加载", …).
struct AiError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kTokenizerNotLoaded = "分词器未加载";
inline constexpr const char* kEngineNotLoaded = "AI 引擎未加载";

class AiEngine : public std::enable_shared_from_this<AiEngine> {
 public:
  // Runs the background load; must clear ai_load_running_flag() and emit "ai:ready" when it ends.
  using LoadHook = std::function<void(AppHandle, std::shared_ptr<AiEngine>)>;

  explicit AiEngine(std::string models_dir = {}) : models_dir_(std::move(models_dir)) {}
  virtual ~AiEngine() = default;

  const std::string& models_dir() const { return models_dir_; }

  // The query's text embedding (512 floats, L2-normalised); throws AiError with the encoder's text.
  virtual std::vector<float> embed_text_query(const std::string& text);
  // Shared references handed out under the engine's lock; null when not loaded or not built.
  virtual std::shared_ptr<const WhitenParams> whiten_params() const;
  virtual std::shared_ptr<const AnnIndex> whitened_index() const;

  void set_load_hook(LoadHook hook);

 protected:
  friend void start_ai_load(const AppHandle& app, const std::shared_ptr<AiEngine>& engine);
  LoadHook load_hook() const;

 private:
  std::string models_dir_;
  mutable std::mutex mutex_;
  LoadHook load_hook_;
};

// Emits "ai:ready" true when the engine is ready; otherwise starts the background load unless one
// is already running. Returns at once and never fails.
void start_ai_load(const AppHandle& app, const std::shared_ptr<AiEngine>& engine);

}  // namespace kolvanet
