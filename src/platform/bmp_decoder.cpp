/*
 * Decodes a bitmap held in memory into 8-bit RGB or RGBA rows. The header fields are read first,
 * then the channel masks or the palette that turn a stored pixel into colours. The extent of the
 * pixel data is compared with the buffer once, before the image is built, and the pixel loop
 * relies on that check. A failed check ends in an empty result, not a partial picture.
 */
#include "platform/bmp_decoder.h"

#include "platform/decode_limit.h"
#include "platform/memory_budget.h"

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

namespace kolvanet {
namespace {

uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

// One colour channel described by a bit mask of the pixel value.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  uint64_t max = 0;  // largest value after shifting; 0 when the mask is empty

  explicit Channel(uint32_t m = 0) : mask(m) {
    if (!m) return;
    shift = std::countr_zero(m);
    // A full 32-bit mask makes this 2^32 - 1, which is why the shift is done in 64 bits.
    max = (uint64_t(1) << std::popcount(m)) - 1;
  }
  uint8_t get(uint32_t px, uint8_t absent) const {
    if (!max) return absent;
    // Masks with holes are read as their span; the value is clamped to stay within 8 bits.
    uint64_t v = (px & mask) >> shift;
    // Mask 0x5 has two bits, so max is 3, yet its span can yield 5, which becomes 3.
    if (v > max) v = max;
    // Scales to 0-255, rounding down: with mask 0x7C00 max is 31, so 31 gives 255 and 16 gives
    // 131.
    return uint8_t(v * 255 / max);
  }
};

}  // namespace

std::optional<Image> decode_bmp(const uint8_t* data, size_t size) {
  if (!data || size < 26 || data[0] != 'B' || data[1] != 'M') return std::nullopt;
  const uint64_t pixel_offset = le32(data + 10);
  const uint32_t header_size = le32(data + 14);
  const uint64_t header_end = 14 + uint64_t(header_size);
  if (header_size < 12 || header_end > size) return std::nullopt;
  const uint8_t* h = data + 14;

  int64_t width = 0, height = 0;
  uint32_t bpp = 0, compression = 0, colours_used = 0;
  bool core = header_size < 40;
  if (core) {
    if (header_size != 12) return std::nullopt;
    width = le16(h + 4);
    height = int16_t(le16(h + 6));
    bpp = le16(h + 10);
  } else {
    width = int32_t(le32(h + 4));
    height = int32_t(le32(h + 8));
    bpp = le16(h + 14);
    compression = le32(h + 16);
    colours_used = le32(h + 32);
  }
  const bool top_down = height < 0;
  if (top_down) height = -height;
  if (width <= 0 || height <= 0 || !image_size_allowed(uint64_t(width), uint64_t(height))) return std::nullopt;

  // Masks: in the header itself (52, 56, 108, 124 bytes) or right after a 40-byte header.
  uint64_t after_masks = header_end;
  std::array<uint32_t, 4> masks{};
  bool have_masks = false;
  if (compression == 3 || compression == 6) {  // BI_BITFIELDS, BI_ALPHABITFIELDS
    if (bpp != 16 && bpp != 32) return std::nullopt;
    const int count = compression == 6 ? 4 : 3;
    const uint8_t* m = h + 40;
    if (header_size == 40) {
      if (header_end + 4 * uint64_t(count) > size) return std::nullopt;
      m = data + header_end;
      after_masks = header_end + 4 * uint64_t(count);
    } else if (header_size < 40 + 4 * uint32_t(count)) {
      return std::nullopt;
    }
    for (int i = 0; i < count; ++i) masks[i] = le32(m + 4 * i);
    // From 56 bytes on the header has room for an alpha mask, which is used even when compression
    // 3 names just three masks.
    if (header_size >= 56) masks[3] = le32(h + 52);
    have_masks = true;
  } else if (compression != 0) {
    return std::nullopt;  // RLE and embedded JPEG/PNG are not read
  }

  // Palette.
  std::vector<std::array<uint8_t, 3>> palette;
  if (bpp <= 8) {
    if (bpp != 1 && bpp != 4 && bpp != 8) return std::nullopt;
    const uint64_t max_entries = uint64_t(1) << bpp;
    uint64_t entries = (colours_used == 0 || colours_used > max_entries) ? max_entries : colours_used;
    const uint64_t entry_size = core ? 3 : 4;
    // Some writers declare more entries than they store; take those that fit before the pixels.
    const uint64_t room_end = pixel_offset > after_masks && pixel_offset <= size ? pixel_offset : size;
    if (room_end < after_masks) return std::nullopt;
    // With a 40-byte header, no masks and pixels at offset 94, the room is 94 - 54 = 40 bytes, so
    // at most 10 entries are read.
    entries = std::min(entries, (room_end - after_masks) / entry_size);
    if (entries == 0) return std::nullopt;
    // Sized for every index the bit depth can express, so a pixel naming an entry that was not
    // stored comes out black instead of reading past the end.
    palette.resize(max_entries, {0, 0, 0});
    for (uint64_t i = 0; i < entries; ++i) {
      const uint8_t* e = data + after_masks + i * entry_size;
      palette[i] = {e[2], e[1], e[0]};
    }
  } else if (bpp != 16 && bpp != 24 && bpp != 32) {
    return std::nullopt;
  }

  if (!have_masks) {
    if (bpp == 16) masks = {0x7C00, 0x03E0, 0x001F, 0};
    if (bpp == 32) masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0};
  }
  const Channel red(masks[0]), green(masks[1]), blue(masks[2]), alpha(masks[3]);
  const bool has_alpha = (bpp == 16 || bpp == 32) && masks[3] != 0;

  // Rows are padded to 4 bytes: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3 words, 12
  // bytes.
  const uint64_t row_bytes = (uint64_t(width) * bpp + 31) / 32 * 4;
  if (pixel_offset > size || row_bytes * uint64_t(height) > size - pixel_offset) return std::nullopt;

  // Reserved before the image is built, then moved into it so that the reservation stays with the
  // pixels.
  auto hold = decoder_memory_budget().reserve(uint64_t(width) * uint64_t(height) * (has_alpha ? 4 : 3));
  Image img(int(width), int(height), has_alpha ? 4 : 3);
  img.hold = std::move(hold);
  const int ch = img.channels;
  for (int64_t y = 0; y < height; ++y) {
    if (y % 16 == 0 && decode_limit_reached()) return std::nullopt;
    const uint8_t* src = data + pixel_offset + uint64_t(y) * row_bytes;
    // Bottom-up files store the last row first: with height 3, stored row 0 goes to output row 2.
    uint8_t* out = img.row(int(top_down ? y : height - 1 - y));
    for (int64_t x = 0; x < width; ++x, out += ch) {
      if (bpp <= 8) {
        const uint64_t bit = uint64_t(x) * bpp;
        // The leftmost pixel sits in the highest bits: at 4 bits per pixel, x = 0 shifts by 4 and
        // x = 1 by 0.
        const uint32_t index = (src[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        const auto& c = palette[index];
        out[0] = c[0], out[1] = c[1], out[2] = c[2];
      } else if (bpp == 24) {
        const uint8_t* p = src + x * 3;
        out[0] = p[2], out[1] = p[1], out[2] = p[0];
      } else {
        const uint32_t px = bpp == 16 ? le16(src + x * 2) : le32(src + x * 4);
        out[0] = red.get(px, 0), out[1] = green.get(px, 0), out[2] = blue.get(px, 0);
        if (has_alpha) out[3] = alpha.get(px, 255);
      }
    }
  }
  return img;
}

}  // namespace kolvanet
