#pragma once
// Our own BMP reader: Windows bitmaps with 1, 4, 8, 16, 24 or 32 bits per pixel, uncompressed or with
// bit-field masks, bottom-up or top-down. Every read is bounds-checked; compressed (RLE, JPEG, PNG)
// bitmaps, truncated pixel data and pictures over the pixel cap are refused.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/image.h"

namespace kolvanet {

// RGB, or RGBA when the bitmap declares an alpha mask.
std::optional<Image> decode_bmp(const uint8_t* data, size_t size);

}  // namespace kolvanet
