// The text encoder through the real ONNX Runtime on the embedding-table probe model: each id adds a
// one at its column, masked positions add nothing, so the output counts the sequence's ids.
#include "ai/text_encoder.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ai/ai_engine.h"
#include "encoder_models.h"

namespace kolvanet {
namespace {

using test::engine_with;

std::vector<double> normalized(std::vector<double> v) {
  double s = 0;
  for (double x : v) s += x * x;
  for (double& x : v) x /= std::sqrt(s);
  return v;
}

// What the probe model with `width` columns and id stride `stride` gives for the query "猫": the
// normalised mean of the four captions' normalised id counts, each cut to its first 512 values.
std::vector<double> expected_cat(size_t width, size_t stride) {
  auto ids = test::vocabulary_ids();
  const std::vector<std::vector<std::string>> texts = {
      {"一", "张", "猫", "的", "照", "片"}, {"猫", "的", "照", "片"}, {"这", "是", "猫"}, {"猫"}};
  std::vector<double> mean(512, 0.0);
  for (const auto& words : texts) {
    std::vector<double> counts(width, 0.0);
    std::vector<int> seq{101, 102};
    for (const auto& w : words) seq.push_back(ids.at(w));
    for (int id : seq) counts[(size_t(id) * stride) % width] += 1;
    counts = normalized(counts);
    for (size_t i = 0; i < 512; ++i) mean[i] += counts[i] / 4;
  }
  return normalized(mean);
}

TokenizerSlot& test_slot() {
  static TokenizerSlot slot;
  if (!slot.loaded()) slot.load(test::test_models() / "vocab.txt");
  return slot;
}

TEST(TextEncoder, MeanOfFourCaptions) {
  struct Case {
    const char* model;
    size_t width, stride;
  };
  // The 768-value model also shows that the whole output is normalised before its first 512 are used.
  for (const Case& c : {Case{"cn_clip_text.onnx", 512, 1}, Case{"text_768.onnx", 768, 5}}) {
    SCOPED_TRACE(c.model);
    const auto out = embed_text_query(*engine_with("cn_clip_vision.onnx", c.model), test_slot(), "猫");
    const auto expected = expected_cat(c.width, c.stride);
    ASSERT_EQ(out.size(), 512u);
    for (size_t i = 0; i < 512; ++i) EXPECT_NEAR(out[i], expected[i], 1e-6) << i;
  }
}

TEST(TextEncoder, RunMatchesNumpyEvaluation) {
  TokenSequence ids = token_sequence(test_slot().encode("一张猫的照片"));
  TokenSequence mask = attention_mask(ids);
  test::TempDir dir;
  test::write_raw(dir / "ids.bin", ids.data(), ids.size());
  test::write_raw(dir / "mask.bin", mask.data(), mask.size());
  const auto oracle = test::numpy_output(test::test_models() / "cn_clip_text.onnx",
                                         {"input_ids=" + (dir / "ids.bin").string(),
                                          "attention_mask=" + (dir / "mask.bin").string()});
  static constexpr int64_t shape[] = {1, 52};
  const auto ours = run_text_encoder(*engine_with(), onnx::Value::tensor(std::span<int64_t>(ids), shape),
                                     onnx::Value::tensor(std::span<int64_t>(mask), shape));
  ASSERT_EQ(oracle.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_NEAR(ours[i], oracle[i], 1e-6) << i;
}

TEST(TextEncoder, Failures) {
  TokenizerSlot empty;
  struct Case {
    std::shared_ptr<AiEngine> engine;
    const TokenizerSlot* slot;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::make_shared<AiEngine>(), &empty, "分词器未加载"},  // the tokenizer is checked first
      {std::make_shared<AiEngine>(), &test_slot(), "AI 引擎未加载"},
      {engine_with("cn_clip_vision.onnx", "text_256.onnx"), &test_slot(), "text model output has 256 values, expected 512"},
      {engine_with("cn_clip_vision.onnx", "text_int64.onnx"), &test_slot(),
       "tensor extract error: the tensor holds int64 values, not float"},
  };
  for (const auto& c : cases) {
    try {
      embed_text_query(*c.engine, *c.slot, "猫");
      ADD_FAILURE() << "no error, expected " << c.error;
    } catch (const AiError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

}  // namespace
}  // namespace kolvanet
