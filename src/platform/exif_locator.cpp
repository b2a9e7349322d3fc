/*
 * Walks a picture's markers, chunks or boxes to its EXIF block and answers with a byte range,
 * leaving the TIFF content unparsed. locate_exif_block picks one walker from the leading bytes;
 * the walkers keep no state between calls and can be called directly. JPEG, PNG and WebP are flat
 * lists read front to back, PNG with a second look at the file's tail. HEIF takes two lookups:
 * iinf gives the item's id, then iloc turns that id into a range. Sizes come from the file, so
 * they are checked against the source or the parent box before a range is returned.
 */
#include "platform/exif_locator.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "platform/iso_media.h"

namespace kolvanet {

namespace {

constexpr int kMaxSegments = 100000;  // markers, chunks or boxes walked per file

// Big-endian number from n bytes at `at`: 01 02 gives 258. The caller must have checked that s
// holds at + n bytes, and n may not exceed 8, or the top bytes are shifted out.
uint64_t be(const std::string& s, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
// Little-endian twin of be, under the same preconditions: it runs from the last byte down, so 02
// 01 gives 258.
uint64_t le(const std::string& s, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// A block that some writers begin with the APP1 identifier "Exif\0\0".
std::optional<ExifBlockLocation> strip_exif_prefix(const ByteSource& f, uint64_t off, uint64_t len) {
  if (!f.contains(off, len)) return std::nullopt;
  // The view needs its explicit length because the identifier ends in two NULs. Offset and length
  // move together so the end stays put: 100 with 50 bytes becomes 106 with 44.
  if (len >= 6 && f.read_string(off, 6) == std::string_view("Exif\0\0", 6)) off += 6, len -= 6;
  return ExifBlockLocation{off, len};
}

// CRC-32 as PNG uses it, over a range read in pieces of 64 KiB so that a large chunk is not held
// in memory whole. The table is built on the first call and shared by later ones.
uint32_t crc32_of(const ByteSource& f, uint64_t off, uint64_t len) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  std::string buf;
  for (uint64_t done = 0; done < len;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(len - done, 65536));
    buf = f.read_string(off + done, n);
    if (buf.size() != n) return 0;
    for (unsigned char b : buf) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    done += n;
  }
  return c ^ 0xFFFFFFFFu;
}

// PNG writers may put eXIf after the image data; rather than reading every IDAT chunk, look for a
// chunk in the file's last 64 KiB whose CRC proves it real.
std::optional<ExifBlockLocation> png_tail_exif(const ByteSource& f) {
  uint64_t size = f.size();
  if (size <= 8) return std::nullopt;
  // A file of 100000 bytes is searched from 34464; one of up to 65544 bytes from 8, just behind
  // the signature.
  uint64_t start = size > 65536 + 8 ? size - 65536 : 8;
  std::string tail = f.read_string(start, static_cast<size_t>(size - start));
  // Searches backwards, so the last chunk that passes the check wins. A match needs four bytes
  // before it for the length field; the letters alone prove nothing, as compressed data can
  // contain them.
  for (size_t pos = tail.rfind("eXIf"); pos != std::string::npos && pos >= 4; pos = tail.rfind("eXIf", pos - 1)) {
    uint64_t len = be(tail, pos - 4, 4);
    uint64_t data = start + pos + 4;
    // The 16 MiB cap bounds the checksum work a chance match can cause; the extra 4 bytes are the
    // stored CRC behind the data.
    if (len <= (16u << 20) && f.contains(data, len + 4)) {
      std::string crc = f.read_string(data + len, 4);
      // PNG computes the CRC over type and data but not the length, hence the start 4 bytes before
      // the data.
      if (crc.size() == 4 && be(crc, 0, 4) == crc32_of(f, data - 4, len + 4)) return strip_exif_prefix(f, data, len);
    }
  }
  return std::nullopt;
}

// ISO base media boxes, whole within their parent.
using Box = IsoBox;
std::optional<Box> read_box(const ByteSource& f, uint64_t at, uint64_t limit) {
  auto b = read_iso_box(f, at, limit);
  if (b && b->cut) return std::nullopt;
  return b;
}

// First direct child of the given type; nested boxes are not entered. A box that cannot be read
// ends the search, since the start of the next one is then unknown.
std::optional<Box> find_child(const ByteSource& f, uint64_t from, uint64_t end, std::string_view type) {
  uint64_t at = from;
  for (int i = 0; i < kMaxSegments && at < end; ++i) {
    auto b = read_box(f, at, end);
    if (!b) return std::nullopt;
    if (b->is(type)) return b;
    at = b->end;
  }
  return std::nullopt;
}

// A cursor over a box's payload, reading big-endian fields with bounds.
struct Cursor {
  const ByteSource& f;
  uint64_t at, end;
  bool ok = true;
  // Failure sticks: after one short read each later non-empty take gives 0 too, so callers can
  // read several fields and test ok once.
  uint64_t take(size_t n) {
    // iloc may declare a field 0 bytes wide, meaning absent; it reads as 0 and leaves ok alone.
    if (n == 0) return 0;
    if (!ok || at + n > end) {
      ok = false;
      return 0;
    }
    std::string s = f.read_string(at, n);
    if (s.size() != n) {
      ok = false;
      return 0;
    }
    at += n;
    return be(s, 0, n);
  }
};

// The item id of the Exif item in iinf.
std::optional<uint32_t> exif_item_id(const ByteSource& f, const Box& iinf) {
  Cursor c{f, iinf.payload, iinf.end};
  uint64_t version = c.take(1);
  c.take(3);
  // The entry count is 16 bits wide in version 0 and 32 bits in later ones.
  uint64_t count = c.take(version == 0 ? 2 : 4);
  uint64_t at = c.at;
  for (uint64_t i = 0; c.ok && i < count && i < kMaxSegments && at < iinf.end; ++i) {
    auto infe = read_box(f, at, iinf.end);
    if (!infe) return std::nullopt;
    at = infe->end;
    if (!infe->is("infe")) continue;
    Cursor e{f, infe->payload, infe->end};
    uint64_t v = e.take(1);
    e.take(3);
    // Entries before version 2 have no four-character item type, so they cannot be matched here.
    if (v < 2) continue;
    uint64_t id = e.take(v == 2 ? 2 : 4);
    e.take(2);  // protection index
    // Read past the cursor's bounds check, so e.ok must still vouch for the fields before it.
    std::string type = f.read_string(e.at, 4);
    if (e.ok && type == "Exif") return static_cast<uint32_t>(id);
  }
  return std::nullopt;
}

// The file range of an item from iloc (one extent, or several that follow each other).
std::optional<ExifBlockLocation> item_range(const ByteSource& f, const Box& iloc, uint32_t item, const Box& meta) {
  Cursor c{f, iloc.payload, iloc.end};
  uint64_t version = c.take(1);
  c.take(3);
  uint64_t sizes = c.take(2);
  // Four widths packed in four bits apiece: 0x4480 means 4-byte offsets, 4-byte lengths, 8-byte
  // bases and no index. Version 0 defines no index width, so its low bits are ignored.
  size_t off_size = (sizes >> 12) & 15, len_size = (sizes >> 8) & 15, base_size = (sizes >> 4) & 15;
  size_t index_size = version >= 1 ? sizes & 15 : 0;
  auto valid = [](size_t n) { return n == 0 || n == 4 || n == 8; };
  if (!valid(off_size) || !valid(len_size) || !valid(base_size) || !valid(index_size)) return std::nullopt;
  uint64_t count = c.take(version < 2 ? 2 : 4);
  for (uint64_t i = 0; c.ok && i < count && i < kMaxSegments; ++i) {
    uint64_t id = c.take(version < 2 ? 2 : 4);
    uint64_t method = version >= 1 ? c.take(2) & 15 : 0;
    c.take(2);  // data reference index
    uint64_t base = c.take(base_size);
    uint64_t extents = c.take(2);
    std::optional<ExifBlockLocation> range;
    for (uint64_t k = 0; c.ok && k < extents; ++k) {
      // Fields of other items are read as well, because entries vary in length and carry no size
      // to jump by.
      c.take(index_size);
      uint64_t off = c.take(off_size);
      uint64_t len = c.take(len_size);
      if (id != item) continue;
      if (base > UINT64_MAX - off) return std::nullopt;
      uint64_t start = base + off;
      // Extents 1000+200 and 1200+50 join into 1000+250; a gap or a step back gives no range.
      if (!range) range = ExifBlockLocation{start, len};
      else if (range->offset + range->length == start) range->length += len;
      else return std::nullopt;  // scattered extents are not joined
    }
    if (id != item || !c.ok) continue;
    if (!range) return std::nullopt;
    if (method == 1) {  // inside the idat box of meta
      // meta starts with 4 bytes of version and flags before its children. Offsets of this method
      // count from the idat payload, so its position is added.
      auto idat = find_child(f, meta.payload + 4, meta.end, "idat");
      if (!idat || range->offset > UINT64_MAX - idat->payload) return std::nullopt;
      range->offset += idat->payload;
    } else if (method != 0) {
      return std::nullopt;
    }
    // A zero length stands for the rest of the file. An offset at or past the end leaves 0, which
    // locate_in_heif refuses as too short.
    if (range->length == 0) range->length = f.size() > range->offset ? f.size() - range->offset : 0;
    return range;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ExifBlockLocation> locate_in_jpeg(const ByteSource& f) {
  // Starts behind the two-byte start-of-image marker, which is not checked here.
  uint64_t pos = 2;
  for (int i = 0; i < kMaxSegments; ++i) {
    std::string m = f.read_string(pos, 2);
    if (m.size() != 2 || static_cast<unsigned char>(m[0]) != 0xFF) return std::nullopt;
    unsigned char marker = static_cast<unsigned char>(m[1]);
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // image data or end: no EXIF before it
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // markers without a length
      pos += 2;
      continue;
    }
    std::string l = f.read_string(pos + 2, 2);
    if (l.size() != 2) return std::nullopt;
    uint64_t len = be(l, 0, 2);
    // The length counts its own two bytes, so a smaller value is malformed.
    if (len < 2) return std::nullopt;
    // The length must cover itself and the six-byte identifier. With the marker at 20 and a length
    // of 108, the block starts at 30 and has 100 bytes. APP1 segments with another identifier,
    // such as XMP, are stepped over.
    if (marker == 0xE1 && len >= 8 && f.read_string(pos + 4, 6) == std::string_view("Exif\0\0", 6)) {
      if (!f.contains(pos + 10, len - 8)) return std::nullopt;
      return ExifBlockLocation{pos + 10, len - 8};
    }
    pos += 2 + len;
  }
  return std::nullopt;
}

std::optional<ExifBlockLocation> locate_in_png(const ByteSource& f) {
  uint64_t pos = 8;
  for (int i = 0; i < kMaxSegments; ++i) {
    std::string h = f.read_string(pos, 8);
    if (h.size() != 8) return std::nullopt;
    uint64_t len = be(h, 0, 4);
    std::string_view type(h.data() + 4, 4);
    if (len >= (1u << 31)) return std::nullopt;
    if (type == "eXIf") return strip_exif_prefix(f, pos + 8, len);
    // From the first image data on, walking stops and the tail search takes over.
    if (type == "IDAT" || type == "IEND") return png_tail_exif(f);
    // Length, type and CRC take 12 bytes around the data.
    pos += 12 + len;
  }
  return std::nullopt;
}

std::optional<ExifBlockLocation> locate_in_webp(const ByteSource& f) {
  std::string riff = f.read_string(0, 12);
  if (riff.size() != 12) return std::nullopt;
  // The RIFF size leaves out its own first 8 bytes. Taking the smaller end keeps a size larger
  // than the file from leading the walk past it.
  uint64_t end = std::min<uint64_t>(f.size(), 8 + le(riff, 4, 4));
  uint64_t pos = 12;
  for (int i = 0; i < kMaxSegments && pos + 8 <= end; ++i) {
    std::string h = f.read_string(pos, 8);
    if (h.size() != 8) return std::nullopt;
    uint64_t len = le(h, 4, 4);
    if (std::string_view(h.data(), 4) == "EXIF") return strip_exif_prefix(f, pos + 8, std::min(len, end - pos - 8));
    // Chunks are padded to even length: one of 5 bytes advances by 14, its 8-byte header included.
    pos += 8 + len + (len & 1);
  }
  return std::nullopt;
}

std::optional<ExifBlockLocation> locate_in_heif(const ByteSource& f) {
  auto meta = find_child(f, 0, f.size(), "meta");
  if (!meta || meta->end - meta->payload < 4) return std::nullopt;
  auto iinf = find_child(f, meta->payload + 4, meta->end, "iinf");
  auto iloc = find_child(f, meta->payload + 4, meta->end, "iloc");
  if (!iinf || !iloc) return std::nullopt;
  auto id = exif_item_id(f, *iinf);
  if (!id) return std::nullopt;
  auto item = item_range(f, *iloc, *id, *meta);
  if (!item || item->length < 4) return std::nullopt;
  // The item begins with the offset of the TIFF header behind these four bytes.
  std::string skip = f.read_string(item->offset, 4);
  if (skip.size() != 4) return std::nullopt;
  uint64_t header = be(skip, 0, 4);
  if (header > item->length - 4) return std::nullopt;
  // With an item at 2000 of 500 bytes and a stored value of 6, the header lies at 2010 and 490
  // bytes remain. The check above keeps the subtraction below from wrapping.
  uint64_t off = item->offset + 4 + header;
  uint64_t len = item->length - 4 - header;
  if (!f.contains(off, len)) return std::nullopt;
  return ExifBlockLocation{off, len};
}

std::optional<ExifBlockLocation> locate_exif_block(const ByteSource& f) {
  std::string head = f.read_string(0, std::min<uint64_t>(f.size(), 12));
  auto starts = [&](std::string_view magic) { return head.size() >= magic.size() && head.compare(0, magic.size(), magic) == 0; };
  if (starts("\xFF\xD8")) return locate_in_jpeg(f);
  // A TIFF file is itself the block, so the range is the whole file.
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return ExifBlockLocation{0, f.size()};
  if (starts("\x89PNG\r\n\x1A\n")) return locate_in_png(f);
  if (starts("RIFF") && head.size() == 12 && head.compare(8, 4, "WEBP") == 0) return locate_in_webp(f);
  // Brands are not examined: a file with ftyp but no Exif item simply yields none.
  if (head.size() >= 8 && head.compare(4, 4, "ftyp") == 0) return locate_in_heif(f);
  return std::nullopt;
}

}  // namespace kolvanet
