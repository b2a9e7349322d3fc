#pragma once
// The thumbnail size rule and our separable Lanczos3 resampler.
#include <cstdint>

#include "platform/image.h"

namespace kolvanet {

struct ImageSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

// The longer side becomes `edge`; the other is ⌊edge × side ÷ other side⌋ (computed in double,
// clamped to 0 … 2^32 − 1, NaN as 0), and then at least 1 so that a picture more than `edge` times
// wider than high still gets a one-pixel-high thumbnail instead of none.
ImageSize thumbnail_size(uint64_t width, uint64_t height, uint32_t edge);

// Resamples to exactly out_width × out_height with a Lanczos filter of radius 3 (widened by the
// reduction factor when shrinking). Channels are filtered independently (alpha is not premultiplied).
Image resize_lanczos3(const Image& in, int out_width, int out_height);

}  // namespace kolvanet
