/*
 * Guards the engine's sessions, indexes, whitening table and load settings with one mutex, held
 * only while a value is copied out or moved in. A handle already taken keeps its object alive when
 * a setter replaces it. Each call locks separately, so two getters in a row can straddle a setter.
 */
#include "ai/ai_engine.h"

#include "ai/text_encoder.h"
#include "ai/tokenizer.h"

namespace kolvanet {

// The qualified name reaches the free function instead of this member. No lock is held across the
// call, since the mutex is not recursive and text_session() takes it.
std::vector<float> AiEngine::embed_text_query(const std::string& text) {
  return kolvanet::embed_text_query(*this, tokenizer_, text);
}

std::shared_ptr<EncoderSession> AiEngine::image_session() const {
  std::lock_guard lock(mutex_);
  if (!image_sessions_ || image_sessions_->empty()) return nullptr;
  return image_sessions_->front();
}

std::shared_ptr<EncoderSession> AiEngine::text_session() const {
  std::lock_guard lock(mutex_);
  return text_session_;
}

// Sessions and flag change under one lock, so loaded() can't return true before both are stored.
void AiEngine::set_encoder_sessions(EncoderSessions sessions) {
  std::lock_guard lock(mutex_);
  image_sessions_ = std::move(sessions.image);
  text_session_ = std::move(sessions.text);
  loaded_ = true;
}

bool AiEngine::loaded() const {
  std::lock_guard lock(mutex_);
  return loaded_;
}

std::shared_ptr<const WhitenParams> AiEngine::whiten_params() const {
  std::lock_guard lock(mutex_);
  return whiten_;
}

std::shared_ptr<AnnIndex> AiEngine::whitened_index() const {
  std::lock_guard lock(mutex_);
  return whitened_index_;
}

std::shared_ptr<AnnIndex> AiEngine::raw_index() const {
  std::lock_guard lock(mutex_);
  return raw_index_;
}

void AiEngine::set_whiten_params(std::shared_ptr<const WhitenParams> params) {
  std::lock_guard lock(mutex_);
  whiten_ = std::move(params);
}

void AiEngine::set_raw_index(std::shared_ptr<AnnIndex> index) {
  std::lock_guard lock(mutex_);
  raw_index_ = std::move(index);
}

void AiEngine::set_whitened_index(std::shared_ptr<AnnIndex> index) {
  std::lock_guard lock(mutex_);
  whitened_index_ = std::move(index);
}

void AiEngine::set_load_steps(AiLoadSteps steps) {
  std::lock_guard lock(mutex_);
  load_steps_ = std::move(steps);
}

AiLoadSteps AiEngine::load_steps() const {
  std::lock_guard lock(mutex_);
  return load_steps_ ? *load_steps_ : default_ai_load_steps();
}

void AiEngine::set_download_limits(ModelDownloadLimits limits) {
  std::lock_guard lock(mutex_);
  download_limits_ = std::move(limits);
}

ModelDownloadLimits AiEngine::download_limits() const {
  std::lock_guard lock(mutex_);
  return download_limits_;
}

}  // namespace kolvanet
