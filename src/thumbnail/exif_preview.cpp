/*
 * Finds the preview by offsets alone and decodes nothing. find_exif_thumbnail hops over JPEG
 * segments to the first APP1, skips TIFF directory 0 and takes compression, offset and length from
 * directory 1. Offsets stored in the TIFF block count from its first byte, so `t` is added before
 * they are used on the whole buffer.
 */
#include "thumbnail/exif_preview.h"

namespace kolvanet {

uint16_t read_u16_with_order(std::string_view b, size_t off, bool le) {
  if (off > b.size() || b.size() - off < 2) return 0;
  auto at = [&](size_t i) { return static_cast<uint16_t>(static_cast<unsigned char>(b[off + i])); };
  return le ? static_cast<uint16_t>(at(0) | at(1) << 8) : static_cast<uint16_t>(at(0) << 8 | at(1));
}

uint32_t read_u32_with_order(std::string_view b, size_t off, bool le) {
  if (off > b.size() || b.size() - off < 4) return 0;
  auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[off + i])); };
  return le ? (at(0) | at(1) << 8 | at(2) << 16 | at(3) << 24) : (at(0) << 24 | at(1) << 16 | at(2) << 8 | at(3));
}

std::optional<std::string> find_exif_thumbnail(std::string_view buf) {
  const uint64_t L = buf.size();
  if (L < 6) return std::nullopt;
  auto byte = [&](uint64_t i) { return static_cast<unsigned char>(buf[i]); };
  // The marker chain up to the first APP1 segment; the scan data ends the search.
  uint64_t p = 2;
  for (;;) {
    if (p + 4 > L) return std::nullopt;
    if (byte(p) != 0xFF) return std::nullopt;
    const unsigned char m = byte(p + 1);
    if (m == 0xDA) return std::nullopt;
    if (m == 0xE1) break;
    // The length field counts itself but not the two marker bytes: a segment at 2 with length 16
    // puts the next marker at 20. Even a length of 0 moves on by two, so the loop ends.
    p += 2 + read_u16_with_order(buf, p + 2, false);
  }
  // The TIFF block runs from after the "Exif\0\0" identifier to the end of the buffer.
  const uint64_t t = p + 10;
  if (t > L || L - t < 8) return std::nullopt;
  const uint64_t T = L - t;
  const std::string_view tiff = buf.substr(t);
  const bool le = byte(t) == 0x49 && byte(t + 1) == 0x49;

  const uint64_t o0 = read_u32_with_order(tiff, 4, le);
  if (o0 >= T || T - o0 < 2) return std::nullopt;
  const uint64_t c0 = read_u16_with_order(tiff, o0, le);
  // The 6 is the two-byte entry count plus the four-byte link behind the entries: with o0 = 8 and
  // 10 entries, the link to directory 1 lies at 130.
  if (o0 + 12 * c0 + 6 > T) return std::nullopt;
  const uint64_t o1 = read_u32_with_order(tiff, o0 + 2 + 12 * c0, le);
  if (o1 == 0 || o1 + 2 > T) return std::nullopt;
  const uint64_t c1 = read_u16_with_order(tiff, o1, le);
  if (c1 == 0) return std::nullopt;

  std::optional<uint32_t> compression, offset, length;
  // Entry k ends at o1 + 14 + 12k, so a directory cut off by the buffer still yields the entries
  // that fit.
  for (uint64_t k = 0; k < c1 && 14 + 12 * k <= T - o1; ++k) {
    const uint64_t e = o1 + 2 + 12 * k;
    const uint16_t tag = read_u16_with_order(tiff, e, le);
    const uint32_t value = read_u32_with_order(tiff, e + 8, le);
    if (tag == 0x0103) compression = le ? (value & 0xFFFF) : (value >> 16);  // a SHORT sits in the first two bytes
    else if (tag == 0x0201) offset = value;
    else if (tag == 0x0202) length = value;
  }
  if (!compression || !offset || !length || *compression != 6) return std::nullopt;
  const uint64_t s = t + *offset;  // 64-bit: cannot overflow with 32-bit operands
  if (s + *length > L) return std::nullopt;
  return std::string(buf.substr(s, *length));
}

}  // namespace kolvanet
