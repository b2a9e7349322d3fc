#include "ai/ai_engine.h"

#include <cmath>

namespace kolvanet {

std::atomic<bool>& ai_ready_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& ai_load_running_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::vector<float> whiten_embedding(const WhitenParams& params, const std::vector<float>& x) {
  const size_t n = kEmbeddingDim;
  std::vector<float> out(n, 0.0f);
  if (x.size() < n || params.mean.size() < n || params.matrix.size() < n * n) return out;
  for (size_t k = 0; k < n; ++k) {
    const float centred = x[k] - params.mean[k];
    const float* row = params.matrix.data() + k * n;
    for (size_t i = 0; i < n; ++i) out[i] += centred * row[i];
  }
  double norm = 0;
  for (float v : out) norm += static_cast<double>(v) * v;
  norm = std::sqrt(norm);
  if (norm > 0)
    for (float& v : out) v = static_cast<float>(v / norm);
  return out;
}

std::vector<float> AiEngine::embed_text_query(const std::string&) { throw AiError(kTokenizerNotLoaded); }

std::shared_ptr<const WhitenParams> AiEngine::whiten_params() const { return nullptr; }
std::shared_ptr<const AnnIndex> AiEngine::whitened_index() const { return nullptr; }

void AiEngine::set_load_hook(LoadHook hook) {
  std::lock_guard lock(mutex_);
  load_hook_ = std::move(hook);
}

AiEngine::LoadHook AiEngine::load_hook() const {
  std::lock_guard lock(mutex_);
  return load_hook_;
}

void start_ai_load(const AppHandle& app, const std::shared_ptr<AiEngine>& engine) {
  if (ai_ready_flag().load()) {
    app.emit("ai:ready", true);
    return;
  }
  if (ai_load_running_flag().exchange(true)) return;
  auto hook = engine ? engine->load_hook() : AiEngine::LoadHook{};
  if (!hook) {
    // No model binding yet: nothing to load, so the next call may try again.
    ai_load_running_flag().store(false);
    return;
  }
  hook(app, engine);
}

}  // namespace kolvanet
