#pragma once
// The image encoder: a decoded picture becomes its CLIP embedding through the vision model. The step
// that reads a run's first output and normalises it is shared with the text encoder.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "ai/embedding.h"
#include "ai/onnx_runtime.h"
#include "platform/image.h"

namespace kolvanet {

class AiEngine;

inline constexpr int kEncoderImageSide = 224;
inline constexpr size_t kImagePlaneValues = size_t(kEncoderImageSide) * kEncoderImageSide;
inline constexpr size_t kImageInputValues = 3 * kImagePlaneValues;
// The CLIP normalisation constants, per channel (red, green, blue).
inline constexpr float kImageMean[3] = {0.48145467f, 0.4578275f, 0.40821072f};
inline constexpr float kImageStd[3] = {0.26862955f, 0.2613026f, 0.2757771f};

// Fills the vision model's input for a picture of any channel count: the picture resampled (Lanczos3,
// in its own channels) to 224 × 224, taken as 8-bit RGB (alpha dropped, grey copied to all three),
// and written as three planes (red, green, blue) of (b / 255 − mean) / std. `out` holds
// kImageInputValues floats.
void image_input_values(const Image& picture, std::span<float> out);

// The values of a run's first output (in the model's output order), normalised. Throws AiError: "no
// output from model", "tensor extract error: {}".
std::vector<float> first_output_normalized(const std::vector<onnx::Value>& outputs);

// Runs the image session of the engine on an input tensor, bound by position, and answers the
// normalised first output, which must hold 512 values. Throws AiError: "AI 引擎未加载", "inference
// error: {}", the errors of first_output_normalized, and "image model output has N values, expected 512".
std::vector<float> run_image_encoder(const AiEngine& engine, const onnx::Value& tensor);

// A decoded picture's embedding: 512 normalised floats. Throws AiError (the texts above and "tensor
// create error: {}").
std::vector<float> embed_image(const AiEngine& engine, const Image& picture);

// Decodes a picture file for the encoder: JPEG shrinks while decoding as far as both sides stay at
// least twice 224; other formats decode in full. None when it is not a picture that decodes.
std::optional<Image> decode_picture_for_encoder(const std::filesystem::path& file);

}  // namespace kolvanet
