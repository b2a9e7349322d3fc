#pragma once
// A decoded picture: 8 bits per channel, rows packed without padding, top row first. Channels: 1 grey,
// 2 grey + alpha, 3 RGB, 4 RGBA. Decoders reduce deeper samples to 8 bits.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kolvanet {

struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<uint8_t> pixels;  // width * height * channels bytes

  Image() = default;
  Image(int w, int h, int c) : width(w), height(h), channels(c), pixels(size_t(w) * size_t(h) * size_t(c)) {}
  size_t stride() const { return size_t(width) * size_t(channels); }
  uint8_t* row(int y) { return pixels.data() + size_t(y) * stride(); }
  const uint8_t* row(int y) const { return pixels.data() + size_t(y) * stride(); }
  bool empty() const { return width <= 0 || height <= 0; }
};

// The largest picture any decoder accepts: 100 megapixels.
inline constexpr uint64_t kMaxImagePixels = 100'000'000;
// The largest side any decoder accepts (keeps width * channels far from overflowing int).
inline constexpr int kMaxImageSide = 65'535 * 4;

// True when a declared size is within the caps.
inline bool image_size_allowed(uint64_t w, uint64_t h) {
  return w > 0 && h > 0 && w <= uint64_t(kMaxImageSide) && h <= uint64_t(kMaxImageSide) &&
         w * h <= kMaxImagePixels;
}

}  // namespace kolvanet
