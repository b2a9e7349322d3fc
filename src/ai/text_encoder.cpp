/*
 * Each of the four texts is tokenized and run as a batch of one, and the resulting unit vectors
 * are summed, averaged and scaled back to length one. Tensor and run errors of the ONNX layer are
 * rethrown as AiError with a prefix naming the step. The text session's lock is taken per run, not
 * per query, so another caller's run can fall between two texts of one query.
 */
#include "ai/text_encoder.h"

#include <string>

#include "ai/ai_engine.h"
#include "ai/image_encoder.h"

namespace kolvanet {

std::array<std::string, 4> query_texts(std::string_view query) {
  const std::string q(query);
  return {"一张" + q + "的照片", q + "的照片", "这是" + q, q};
}

std::vector<float> run_text_encoder(const AiEngine& engine, const onnx::Value& ids, const onnx::Value& mask) {
  auto session = engine.text_session();
  if (!session) throw AiError(kEngineNotLoaded);
  // Held until the function returns, so the outputs are also read and normalised before the next
  // run on this session can begin.
  std::lock_guard lock(session->lock);
  std::vector<onnx::Value> outputs;
  try {
    static constexpr const char* names[] = {"input_ids", "attention_mask"};
    const onnx::Value* inputs[] = {&ids, &mask};
    outputs = session->session.run(names, inputs);
  } catch (const onnx::Error& e) {
    throw AiError(std::string("inference error: ") + e.what());
  }
  return first_output_normalized(outputs);
}

std::vector<float> embed_text_query(const AiEngine& engine, const TokenizerSlot& slot, std::string_view query) {
  std::vector<float> sum(kEmbeddingDim, 0.0f);
  int count = 0;
  static constexpr int64_t shape[] = {1, int64_t(kTextSequenceLength)};
  for (const std::string& text : query_texts(query)) {
    TokenSequence ids = token_sequence(slot.encode(text));
    TokenSequence mask = attention_mask(ids);
    // Each tensor is built over a local array that lives to the end of this pass, so the data is
    // still there during the run below.
    onnx::Value ids_tensor, mask_tensor;
    try {
      ids_tensor = onnx::Value::tensor(std::span<int64_t>(ids), shape);
    } catch (const onnx::Error& e) {
      throw AiError(std::string("tensor create error: ") + e.what());
    }
    try {
      mask_tensor = onnx::Value::tensor(std::span<int64_t>(mask), shape);
    } catch (const onnx::Error& e) {
      throw AiError(std::string("mask create error: ") + e.what());
    }
    const std::vector<float> v = run_text_encoder(engine, ids_tensor, mask_tensor);
    if (v.size() < kEmbeddingDim)
      throw AiError("text model output has " + std::to_string(v.size()) + " values, expected 512");
    for (size_t i = 0; i < kEmbeddingDim; ++i) sum[i] += v[i];
    ++count;
  }
  const float n = float(count);
  for (float& v : sum) v = v / n;
  // The mean of unit vectors is shorter than one unless they agree: two at right angles average to
  // length 0.71.
  normalize_embedding(sum);
  return sum;
}

}  // namespace kolvanet
