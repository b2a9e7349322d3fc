#pragma once
// The per-format decoders behind decode_image (image_codec.h).
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/image.h"

namespace kolvanet::detail {

std::optional<Image> decode_jpeg(const uint8_t* data, size_t size, uint32_t target_edge);
std::optional<Image> decode_png(const uint8_t* data, size_t size);
std::optional<Image> decode_gif(const uint8_t* data, size_t size);
std::optional<Image> decode_webp(const uint8_t* data, size_t size);
std::optional<Image> decode_tiff(const uint8_t* data, size_t size);

}  // namespace kolvanet::detail
