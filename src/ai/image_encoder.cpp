/*
 * Turns a decoded picture into its normalised embedding. The picture is resampled to the encoder's
 * square, mapped through a lookup table into three float planes, wrapped as a tensor over that
 * same buffer and run while the session's lock is held. The output's floats are copied out and
 * normalised before the run's values go away, and their number is checked last. Runtime errors
 * become AiError with a prefix that names the stage.
 */
#include "ai/image_encoder.h"

#include <array>
#include <string>

#include "ai/ai_engine.h"
#include "ai/embedding.h"
#include "platform/image_codec.h"
#include "platform/resize.h"

namespace kolvanet {
namespace {

// The input value of every 8-bit channel value, per channel: (b / 255 + (−mean)) / std in 32 bits.
using ChannelTable = std::array<std::array<float, 256>, 3>;
// Built once, on first use, so each pixel costs three lookups instead of divisions. For red, byte
// 0 gives (0 - 0.48145467) / 0.26862955, about -1.792, and byte 255 gives about 1.930.
const ChannelTable& channel_table() {
  static const ChannelTable table = [] {
    ChannelTable t{};
    for (int c = 0; c < 3; ++c)
      for (int b = 0; b < 256; ++b) t[size_t(c)][size_t(b)] = (float(b) / 255.0f + -kImageMean[c]) / kImageStd[c];
    return t;
  }();
  return table;
}

}  // namespace

void image_input_values(const Image& picture, std::span<float> out) {
  const Image small = resize_lanczos3(picture, kEncoderImageSide, kEncoderImageSide);
  const ChannelTable& table = channel_table();
  float* red = out.data();
  float* green = red + kImagePlaneValues;
  float* blue = green + kImagePlaneValues;
  // The walk advances by the channel count alone, so it relies on rows that follow each other
  // without padding.
  const uint8_t* p = small.pixels.data();
  const int step = small.channels;
  // Grey (with or without alpha) feeds all three channels; the alpha byte is skipped.
  const int g = step >= 3 ? 1 : 0, b = step >= 3 ? 2 : 0;
  for (size_t i = 0; i < kImagePlaneValues; ++i, p += step) {
    red[i] = table[0][p[0]];
    green[i] = table[1][p[g]];
    blue[i] = table[2][p[b]];
  }
}

std::vector<float> first_output_normalized(const std::vector<onnx::Value>& outputs) {
  if (outputs.empty() || !outputs.front()) throw AiError("no output from model");
  std::vector<float> values;
  try {
    // The span points into memory the output value owns, hence the copy. A value that is not a
    // float tensor throws here.
    const auto data = outputs.front().floats();
    values.assign(data.begin(), data.end());
  } catch (const onnx::Error& e) {
    throw AiError(std::string("tensor extract error: ") + e.what());
  }
  normalize_embedding(values);
  return values;
}

std::vector<float> run_image_encoder(const AiEngine& engine, const onnx::Value& tensor) {
  auto session = engine.image_session();
  if (!session) throw AiError(kEngineNotLoaded);
  std::vector<float> embedding;
  {
    // Held for the run and for the copy of its output; `outputs` is declared after the lock and so
    // is released before it.
    std::lock_guard lock(session->lock);
    std::vector<onnx::Value> outputs;
    try {
      const onnx::Value* inputs[] = {&tensor};
      outputs = session->session.run(inputs);
    } catch (const onnx::Error& e) {
      throw AiError(std::string("inference error: ") + e.what());
    }
    embedding = first_output_normalized(outputs);
  }
  if (embedding.size() != kEmbeddingDim)
    throw AiError("image model output has " + std::to_string(embedding.size()) + " values, expected 512");
  return embedding;
}

std::vector<float> embed_image(const AiEngine& engine, const Image& picture) {
  if (picture.empty() || picture.channels < 1 || picture.channels > 4) throw AiError("empty picture");
  // The tensor below refers to this buffer without copying it, so the buffer has to stay alive and
  // unmoved until the run has ended.
  std::vector<float> values(kImageInputValues);
  image_input_values(picture, values);
  static constexpr int64_t shape[] = {1, 3, kEncoderImageSide, kEncoderImageSide};
  onnx::Value tensor;
  try {
    tensor = onnx::Value::tensor(std::span<float>(values), shape);
  } catch (const onnx::Error& e) {
    throw AiError(std::string("tensor create error: ") + e.what());
  }
  return run_image_encoder(engine, tensor);
}

std::optional<Image> decode_picture_for_encoder(const std::filesystem::path& file) {
  auto bytes = read_file_bytes(file, kMaxEncodedImageBytes);
  if (!bytes) return std::nullopt;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes->data());
  // The format comes from the leading bytes; the file's name is not consulted.
  return decode_image_to_cover(image_format_from_signature(data, bytes->size()), data, bytes->size(),
                               {uint32_t(kEncoderImageSide), uint32_t(kEncoderImageSide)});
}

}  // namespace kolvanet
