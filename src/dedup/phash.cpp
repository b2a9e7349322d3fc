#include "dedup/phash.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "platform/image_codec.h"
#include "platform/resize.h"

namespace kolvanet {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void set_bit(PHash& h, int k) { h.words[size_t(k) >> 6] |= uint64_t(1) << (63 - (k & 63)); }

const char* format_name(ImageFormat f) {
  switch (f) {
    case ImageFormat::Jpeg: return "JPEG";
    case ImageFormat::Png: return "PNG";
    case ImageFormat::Gif: return "GIF";
    case ImageFormat::Webp: return "WebP";
    case ImageFormat::Tiff: return "TIFF";
    case ImageFormat::Bmp: return "BMP";
    case ImageFormat::Heif: return "HEIF";
    case ImageFormat::Unknown: break;
  }
  return "unknown";
}

// BT.709 luma of the stored 8-bit values, rounded to the nearest integer.
uint8_t bt709_grey(uint8_t r, uint8_t g, uint8_t b) {
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return uint8_t(std::min(255L, std::lround(y)));
}

}  // namespace

PHash phash_of_grid(const PHashGrid& g, int margin) {
  PHash h;
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) {
      if (int(g[r][c]) - int(g[r][c + 1]) > margin) set_bit(h, 16 * r + c);
      if (int(g[r][c]) - int(g[r + 1][c]) > margin) set_bit(h, 256 + 16 * r + c);
    }
  return h;
}

std::string phash_text(const PHash& hash) {
  std::string out(128, '0');
  for (size_t w = 0; w < 8; ++w)
    for (int d = 0; d < 16; ++d) out[w * 16 + size_t(d)] = kHexDigits[(hash.words[w] >> (60 - 4 * d)) & 0xF];
  return out;
}

std::optional<PHash> phash_from_text(std::string_view text) {
  if (text.size() != 128) return std::nullopt;
  PHash h;
  for (size_t i = 0; i < 128; ++i) {
    const char c = text[i];
    uint64_t v;
    if (c >= '0' && c <= '9') v = uint64_t(c - '0');
    else if (c >= 'a' && c <= 'f') v = uint64_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v = uint64_t(c - 'A' + 10);
    else return std::nullopt;
    h.words[i / 16] |= v << (60 - 4 * (i % 16));
  }
  return h;
}

PHash compute_phash(const std::filesystem::path& path) {
  const ImageFormat format = image_format_from_extension(path.native());
  if (format == ImageFormat::Unknown)
    throw std::runtime_error("The file extension " + path.extension().string() + " names no supported picture format");
  errno = 0;
  const auto bytes = read_file_bytes(path, kMaxEncodedImageBytes);
  if (!bytes) {
    const int e = errno;
    throw std::runtime_error(e ? "Cannot read the file: " + std::generic_category().message(e)
                               : std::string("Cannot read the file (not a regular file or larger than 512 MiB)"));
  }
  // Decoded in full, not shrunk while decoding: a JPEG decoded at 1/8 of its size (or even 1/2) moves
  // the cells of the grid by more grey levels than lie between a photo and its re-encoded copy.
  auto picture = decode_image(format, reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  if (!picture || picture->empty())
    throw std::runtime_error(std::string("The file's data cannot be decoded as ") + format_name(format));
  const Image small = resize_lanczos3(*picture, kPHashGrid, kPHashGrid);
  PHashGrid grid{};
  for (int y = 0; y < kPHashGrid; ++y) {
    const uint8_t* p = small.row(y);
    for (int x = 0; x < kPHashGrid; ++x, p += small.channels)
      grid[size_t(y)][size_t(x)] = small.channels >= 3 ? bt709_grey(p[0], p[1], p[2]) : p[0];
  }
  return phash_of_grid(grid);
}

}  // namespace kolvanet
