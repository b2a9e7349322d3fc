/*
 * Turns lists of fields into the bytes of a TIFF block, which the container functions then wrap as
 * JPEG, PNG, WebP or HEIF. Raw encodes numbers, Field carries a value already encoded, and
 * TiffBuilder goes over the directories twice: once to find their offsets, once to write them.
 * Field values must be in the same byte order as the builder's le. Type, count and size are not
 * checked against one another, so a test can describe a broken entry.
 */
#pragma once
// Builds small TIFF/EXIF blocks and picture containers for the tests, byte by byte.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kolvanet::test {

// Raw value bytes in one byte order.
struct Raw {
  bool le;
  std::string put(uint64_t v, int n) const {
    std::string s(n, '\0');
    // Byte i of v, counted from the lowest, goes to place i or to its mirror: put(0x0102, 2) gives
    // 02 01 when le, else 01 02. Bytes above n are dropped, and n must not exceed 8.
    for (int i = 0; i < n; ++i) s[le ? i : n - 1 - i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  }
  std::string u16s(std::vector<uint16_t> v) const {
    std::string s;
    for (auto x : v) s += put(x, 2);
    return s;
  }
  std::string u32s(std::vector<uint32_t> v) const {
    std::string s;
    for (auto x : v) s += put(x, 4);
    return s;
  }
  std::string rationals(std::vector<std::pair<int64_t, int64_t>> v) const {
    std::string s;
    for (auto [n, d] : v) s += put(static_cast<uint32_t>(n), 4) + put(static_cast<uint32_t>(d), 4);
    return s;
  }
};

struct Field {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  std::string raw;  // count × size bytes
};

inline Field ascii(uint16_t tag, const std::string& text) {  // with its terminating NUL
  return {tag, 2, static_cast<uint32_t>(text.size() + 1), text + std::string(1, '\0')};
}

// A TIFF block: IFD0 (with pointers to the Exif and GPS directories when they have fields), then
// the Exif, GPS and IFD1 directories, each followed by its out-of-line values.
struct TiffBuilder {
  bool le = true;
  std::vector<Field> ifd0, exif, gps, ifd1;

  std::string build() const {
    Raw r{le};
    std::vector<Field> first = ifd0;
    // Four zero bytes hold the pointer's place, so the sizing pass counts the entry before the
    // target's offset is known.
    if (!exif.empty()) first.push_back({0x8769, 4, 1, r.u32s({0})});
    if (!gps.empty()) first.push_back({0x8825, 4, 1, r.u32s({0})});
    std::vector<const std::vector<Field>*> dirs{&first};
    for (auto* d : {&exif, &gps, &ifd1})
      if (!d->empty()) dirs.push_back(d);
    std::vector<uint32_t> at;
    uint32_t pos = 8;
    for (auto* d : dirs) {
      at.push_back(pos);
      // Entry count, 12 bytes per entry, link to the next directory: one entry takes 18 bytes, so
      // what follows starts at 26.
      pos += 2 + 12 * d->size() + 4;
      for (const auto& f : *d)
        if (f.raw.size() > 4) pos += (f.raw.size() + 1) & ~size_t(1);
    }
    std::string out = le ? std::string("II*\0", 4) : std::string("MM\0*", 4);
    out += r.put(8, 4);
    // at[0] is IFD0, so pointers are taken from 1 on, in the order of dirs: Exif before GPS.
    size_t k = 1;
    auto next_pointer = [&] { return r.u32s({at[k++]}); };
    if (!exif.empty()) first[first.size() - (gps.empty() ? 1 : 2)].raw = next_pointer();
    if (!gps.empty()) first.back().raw = next_pointer();
    for (size_t i = 0; i < dirs.size(); ++i) {
      const auto& d = *dirs[i];
      std::string values;
      uint32_t value_at = at[i] + 2 + 12 * d.size() + 4;
      out += r.put(d.size(), 2);
      for (const auto& f : d) {
        out += r.put(f.tag, 2) + r.put(f.type, 2) + r.put(f.count, 4);
        if (f.raw.size() <= 4) {
          // Padding goes after the value in both byte orders: a big-endian SHORT 6 becomes 00 06
          // 00 00.
          out += f.raw + std::string(4 - f.raw.size(), '\0');
        } else {
          out += r.put(value_at + values.size(), 4);
          values += f.raw;
          // Keeps values in step with the rounding in the sizing pass; without it later offsets
          // would be one byte off.
          if (values.size() & 1) values += '\0';
        }
      }
      // Only IFD0 links on, and a filled ifd1 is last in dirs, so at.back() is its offset.
      bool link_ifd1 = i == 0 && !ifd1.empty();
      out += r.put(link_ifd1 ? at.back() : 0, 4);
      out += values;
    }
    return out;
  }
};

inline std::string be32(uint32_t v) { return Raw{false}.put(v, 4); }
inline std::string le32(uint32_t v) { return Raw{true}.put(v, 4); }

// Containers around a TIFF block.
inline std::string jpeg_with(const std::string& tiff) {
  std::string app0 = "\xFF\xE0" + Raw{false}.put(16, 2) + std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14);
  // The length counts its own 2 bytes and the 6 of the Exif mark, and has 16 bits: tiff can be at
  // most 65527 bytes.
  std::string app1 = "\xFF\xE1" + Raw{false}.put(tiff.size() + 8, 2) + std::string("Exif\0\0", 6) + tiff;
  return "\xFF\xD8" + app0 + app1 + "\xFF\xDA" + Raw{false}.put(8, 2) + std::string(6, '\0') + "\xFF\xD9";
}
inline std::string png_chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<uint32_t>(data.size())) + type + data + be32(0);  // CRC not checked before IDAT
}
inline std::string png_with(const std::string& tiff) {
  return "\x89PNG\r\n\x1A\n" + png_chunk("IHDR", std::string(13, '\0')) + png_chunk("eXIf", tiff) +
         png_chunk("IDAT", "xx") + png_chunk("IEND", "");
}
inline std::string webp_with(const std::string& tiff) {
  std::string body = "WEBP" + std::string("VP8X") + le32(10) + std::string(10, '\0') + "EXIF" + le32(tiff.size()) + tiff;
  // The pad byte counts in the RIFF size but not in the EXIF chunk's own length.
  if (tiff.size() & 1) body += '\0';
  return "RIFF" + le32(body.size()) + body;
}

inline std::string box(const std::string& type, const std::string& payload) {
  return be32(static_cast<uint32_t>(payload.size() + 8)) + type + payload;
}
// A HEIF file whose Exif item is stored in mdat (iloc version 1, file offsets) or in idat.
inline std::string heif_with(const std::string& tiff, bool in_idat = false) {
  std::string item = be32(6) + std::string("Exif\0\0", 6) + tiff;
  std::string ftyp = box("ftyp", "heic" + be32(0) + "mif1heic");
  std::string infe = box("infe", std::string("\2\0\0\0", 4) + std::string("\0\1", 2) + std::string(2, '\0') + "Exif");
  std::string iinf = box("iinf", std::string(4, '\0') + std::string("\0\1", 2) + infe);
  auto iloc = [&](uint32_t offset) {
    // 0x44 says that offsets and lengths take 4 bytes each; the zero byte leaves out base offsets
    // and extent indexes.
    std::string p = std::string("\1\0\0\0", 4) + std::string("\x44\x00", 2) + std::string("\0\1", 2);  // one item
    p += std::string("\0\1", 2) + std::string("\0", 1) + std::string(in_idat ? "\1" : "\0", 1);  // id 1, method
    p += std::string(2, '\0') + std::string("\0\1", 2) + be32(offset) + be32(static_cast<uint32_t>(item.size()));
    return box("iloc", p);
  };
  std::string idat = in_idat ? box("idat", item) : "";
  // Built once with offset 0 just to measure it: the offset takes 4 bytes whatever its value, so
  // the final meta has the same size.
  std::string meta_len = box("meta", std::string(4, '\0') + iinf + iloc(0) + idat);
  uint32_t mdat_payload = static_cast<uint32_t>(ftyp.size() + meta_len.size() + 8);
  std::string meta = box("meta", std::string(4, '\0') + iinf + iloc(in_idat ? 0 : mdat_payload) + idat);
  return ftyp + meta + (in_idat ? "" : box("mdat", item));
}

}  // namespace kolvanet::test
