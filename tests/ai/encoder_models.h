#pragma once
// The probe models made by tests/ai/make_models.py at build time, engines over them, and the numpy
// evaluator of the same script as an oracle independent of ONNX Runtime.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ai/ai_engine.h"
#include "ai/onnx_session.h"
#include "test_util.h"

namespace kolvanet::test {

inline std::filesystem::path test_models() { return KOLVANET_TEST_MODELS_DIR; }

// An engine whose sessions come from two of the test models (linked under the product's file names).
inline std::shared_ptr<AiEngine> engine_with(const std::string& vision = "cn_clip_vision.onnx",
                                             const std::string& text = "cn_clip_text.onnx") {
  TempDir dir;
  std::filesystem::create_symlink(test_models() / vision, dir / kVisionModelFile);
  std::filesystem::create_symlink(test_models() / text, dir / kTextModelFile);
  auto engine = std::make_shared<AiEngine>(dir.path().string());
  engine->set_encoder_sessions(open_encoder_sessions(dir.path()));
  return engine;
}

// The input position that probe k of the vision probe model reads: channel k % 3, pixel (k·9973) mod 224².
struct Probe {
  int channel, y, x;
};
inline Probe probe(size_t k) {
  const size_t pixel = (k * 9973) % (224 * 224);
  return {int(k % 3), int(pixel / 224), int(pixel % 224)};
}

// The vision model's input for an 8-bit value of a channel, from the published CLIP constants.
inline double clip_input(int channel, int value) {
  static const double mean[3] = {0.48145466, 0.4578275, 0.40821073};
  static const double stdev[3] = {0.26862954, 0.26130258, 0.27577711};
  return (value / 255.0 - mean[channel]) / stdev[channel];
}

// Checks that a normalised vector points along `expected` at the positions that have a value (scale
// fitted by least squares, then every given position compared).
inline void expect_direction(const std::vector<float>& out, const std::vector<std::optional<double>>& expected,
                             double tolerance = 1e-5) {
  ASSERT_EQ(out.size(), expected.size());
  double dot = 0, oo = 0, norm = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    norm += double(out[i]) * out[i];
    if (!expected[i]) continue;
    dot += *expected[i] * out[i];
    oo += double(out[i]) * out[i];
  }
  EXPECT_NEAR(norm, 1.0, 1e-5);
  ASSERT_GT(oo, 0);
  const double scale = dot / oo;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!expected[i]) continue;
    EXPECT_NEAR(out[i] * scale, *expected[i], tolerance * std::max(1.0, std::fabs(*expected[i]))) << i;
  }
}

// Writes raw values for the evaluator.
template <typename T>
void write_raw(const std::filesystem::path& file, const T* data, size_t count) {
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(count * sizeof(T)));
}

// The evaluator's normalised first output of a model for the given NAME=FILE inputs.
inline std::vector<float> numpy_output(const std::filesystem::path& model, const std::vector<std::string>& inputs) {
  std::string cmd = std::string(KOLVANET_SYSTEM_PYTHON) + " '" KOLVANET_SOURCE_DIR "/tests/ai/make_models.py' eval '" +
                    model.string() + "'";
  for (const auto& i : inputs) cmd += " '" + i + "'";
  std::string text;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
    ::pclose(f);
  }
  std::vector<float> out;
  std::istringstream in(text);
  for (float v; in >> v;) out.push_back(v);
  return out;
}

// The test vocabulary's ids, read straight from the file (id = line number).
inline std::map<std::string, int> vocabulary_ids() {
  std::map<std::string, int> ids;
  std::ifstream in(test_models() / "vocab.txt");
  int n = 0;
  for (std::string line; std::getline(in, line); ++n) ids[line] = n;
  return ids;
}

}  // namespace kolvanet::test
