#pragma once
// A decoded picture: 8 bits per channel, rows packed without padding, top row first. Channels: 1 grey,
// 2 grey + alpha, 3 RGB, 4 RGBA. Decoders reduce deeper samples to 8 bits.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kolvanet {

struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<uint8_t> pixels;  // width * height * channels bytes
  std::shared_ptr<const void> hold;  // the decoders' memory budget held for these pixels, if any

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

// What a picture may claim by what its file can hold. Each format packs at most so many pixels into a
// byte (a Huffman-coded JPEG spends at least one bit on every 8 × 8 block, LZW and the entropy coders
// of WebP, TIFF and HEIF stay far below the factors given), so a small file that declares a huge
// picture is a bomb, refused before anything is allocated. Claims up to a megapixel always pass.
inline constexpr uint64_t kFreeClaimPixels = 1u << 20;
inline constexpr uint64_t kJpegPixelsPerByte = 1024;
inline constexpr uint64_t kGifPixelsPerByte = 2048;
inline constexpr uint64_t kDensePixelsPerByte = 4096;  // WebP, TIFF, HEIF
inline bool claim_fits_file(uint64_t w, uint64_t h, uint64_t file_bytes, uint64_t pixels_per_byte) {
  const uint64_t pixels = w * h;  // callers check image_size_allowed first: no overflow
  return pixels <= kFreeClaimPixels || pixels / pixels_per_byte <= file_bytes;
}
// Deflate expands at most 1032-fold: the filtered rows of a PNG (a filter byte and the packed samples
// of each row) cannot be larger than that many times its file.
inline bool png_claim_fits_file(uint64_t w, uint64_t h, uint64_t row_bytes, uint64_t file_bytes) {
  return w * h <= kFreeClaimPixels || h * (row_bytes + 1) / 1032 <= file_bytes;
}

}  // namespace kolvanet
