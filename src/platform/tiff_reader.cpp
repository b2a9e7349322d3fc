/*
 * Parses TIFF blocks from a ByteSource into directories of typed values. A Reader checks the
 * header and fixes the byte order; read_directory then copies each entry's raw bytes with that
 * order, and the Value accessors decode them on demand. The functions at the end build on this to
 * reach the Exif and GPS directories and the preview location. Bad input gives an empty optional
 * or a left-out entry instead of an exception from this code.
 */
#include "platform/tiff_reader.h"

#include <bit>
#include <cstring>
#include <set>

namespace kolvanet::tiff {

namespace {

// Takes the most significant byte first in either order. Bytes 01 02 give 0x0201 when
// little-endian, because p[1] is read before p[0], and 0x0102 otherwise.
uint64_t load(const char* p, size_t n, bool le) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    uint64_t b = static_cast<unsigned char>(p[le ? n - 1 - i : i]);
    v = (v << 8) | b;
  }
  return v;
}

template <typename T>
T sign_extend(uint64_t v) {
  using U = std::make_unsigned_t<T>;
  // Narrowing to the type's own width first puts its sign bit in place: 0xFFFE read as int16_t is
  // -2.
  return static_cast<T>(static_cast<U>(v));
}

constexpr uint16_t kExifPointer = 0x8769;
constexpr uint16_t kGpsPointer = 0x8825;

// A sub-directory named by a pointer entry, unless already visited.
std::optional<Directory> sub_directory(const Reader& r, const Directory& parent, uint16_t tag,
                                       std::set<uint32_t>& visited) {
  const Entry* e = parent.find(tag);
  if (!e) return std::nullopt;
  auto off = e->value.uint_at(0);
  // A failed insert means the offset was already visited, which stops a pointer from leading back
  // to a directory already read.
  if (!off || *off > UINT32_MAX || !visited.insert(static_cast<uint32_t>(*off)).second) return std::nullopt;
  return r.read_directory(static_cast<uint32_t>(*off));
}

}  // namespace

size_t type_size(uint16_t type) {
  switch (type) {
    case kByte: case kAscii: case kSByte: case kUndefined: return 1;
    case kShort: case kSShort: return 2;
    case kLong: case kSLong: case kFloat: case kIfd: return 4;
    case kRational: case kSRational: case kDouble: case kLong8: case kSLong8: case kIfd8: return 8;
    default: return 0;
  }
}

std::optional<uint64_t> Value::uint_at(size_t i) const {
  size_t n = type_size(type);
  bool ok = type == kByte || type == kShort || type == kLong || type == kLong8 || type == kIfd || type == kIfd8;
  // Checks both the declared count and the bytes really held, so a Value filled in by hand cannot
  // cause a read past its end.
  if (!ok || i >= count || (i + 1) * n > bytes.size()) return std::nullopt;
  return load(bytes.data() + i * n, n, little_endian);
}

std::optional<int64_t> Value::sint_at(size_t i) const {
  size_t n = type_size(type);
  // An unknown type has size 0 and passes this test, but then nothing is loaded and the switch
  // returns none.
  if (i >= count || (i + 1) * n > bytes.size()) return std::nullopt;
  uint64_t v = load(bytes.data() + i * n, n, little_endian);
  switch (type) {
    case kSByte: return sign_extend<int8_t>(v);
    case kSShort: return sign_extend<int16_t>(v);
    case kSLong: return sign_extend<int32_t>(v);
    case kSLong8: return sign_extend<int64_t>(v);
    default: return std::nullopt;
  }
}

// The denominator is returned as stored and may be zero, so callers must check it before dividing.
std::optional<std::pair<int64_t, int64_t>> Value::rational_at(size_t i) const {
  if ((type != kRational && type != kSRational) || i >= count || (i + 1) * 8 > bytes.size()) return std::nullopt;
  uint64_t num = load(bytes.data() + i * 8, 4, little_endian);
  uint64_t den = load(bytes.data() + i * 8 + 4, 4, little_endian);
  if (type == kSRational) return std::pair<int64_t, int64_t>(sign_extend<int32_t>(num), sign_extend<int32_t>(den));
  return std::pair<int64_t, int64_t>(static_cast<int64_t>(num), static_cast<int64_t>(den));
}

std::optional<double> Value::real_at(size_t i) const {
  size_t n = type_size(type);
  if ((type != kFloat && type != kDouble) || i >= count || (i + 1) * n > bytes.size()) return std::nullopt;
  uint64_t v = load(bytes.data() + i * n, n, little_endian);
  if (type == kFloat) return static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(v)));
  return std::bit_cast<double>(v);
}

// "ab\0cd\0" gives "ab" and "cd", and an empty string between two NULs is kept. The views point
// into bytes, so the Value must outlive them and stay unchanged.
std::vector<std::string_view> Value::ascii_strings() const {
  std::vector<std::string_view> out;
  if (type != kAscii) return out;
  std::string_view s(bytes);
  size_t start = 0;
  while (start <= s.size()) {
    size_t nul = s.find('\0', start);
    if (nul == std::string_view::npos) {
      if (start < s.size()) out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

const Entry* Directory::find(uint16_t tag) const {
  for (const auto& e : entries)
    if (e.tag == tag) return &e;
  return nullptr;
}

// Keeps a reference to the block, which must outlive the Reader. The byte order has to be set
// before the first u16 call, and valid_ turns true only once the whole header has been accepted.
Reader::Reader(const ByteSource& block) : block_(block) {
  char h[8];
  if (!block_.read(0, h, 8)) return;
  if (h[0] == 'I' && h[1] == 'I') little_endian_ = true;
  else if (h[0] == 'M' && h[1] == 'M') little_endian_ = false;
  else return;
  if (u16(h + 2) != 42) return;
  first_ifd_ = u32(h + 4);
  valid_ = true;
}

uint16_t Reader::u16(const char* p) const { return static_cast<uint16_t>(load(p, 2, little_endian_)); }
uint32_t Reader::u32(const char* p) const { return static_cast<uint32_t>(load(p, 4, little_endian_)); }

std::optional<Directory> Reader::read_directory(uint32_t offset) const {
  if (!valid_) return std::nullopt;
  char c[2];
  if (!block_.read(offset, c, 2)) return std::nullopt;
  size_t count = u16(c);
  uint64_t table = static_cast<uint64_t>(offset) + 2;
  // The full table must lie in the block, even the entries beyond the cap.
  if (!block_.contains(table, count * 12)) return std::nullopt;
  Directory dir;
  dir.offset = offset;
  char next[4];
  // Uses the uncapped count, since the next offset follows the whole table. With 2000 entries it
  // lies 24000 bytes after the table's start, though only 1024 entries are read.
  if (block_.read(table + count * 12, next, 4)) dir.next = u32(next);
  count = std::min(count, kMaxEntriesPerIfd);
  std::string raw(count * 12, '\0');
  if (!block_.read(table, raw.data(), raw.size())) return std::nullopt;
  dir.entries.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const char* e = raw.data() + i * 12;
    Entry entry;
    entry.tag = u16(e);
    entry.value.type = u16(e + 2);
    entry.value.count = u32(e + 4);
    entry.value.little_endian = little_endian_;
    size_t unit = type_size(entry.value.type);
    if (unit == 0) continue;  // unknown type: readers pass such fields over
    uint64_t size = static_cast<uint64_t>(entry.value.count) * unit;  // cannot overflow: < 2^35
    if (size > kMaxValueBytes) continue;
    // Values of up to four bytes sit in the entry itself, such as two SHORTs; for larger ones,
    // such as one RATIONAL of eight bytes, the same field holds an offset from the block's start.
    if (size <= 4) {
      entry.value.bytes.assign(e + 8, size);
    } else {
      entry.value.bytes = block_.read_string(u32(e + 8), size);
      if (entry.value.bytes.size() != size) continue;  // outside the block
    }
    dir.entries.push_back(std::move(entry));
  }
  return dir;
}

std::optional<PrimaryImage> read_primary_image(const ByteSource& block) {
  Reader r(block);
  if (!r.valid()) return std::nullopt;
  auto ifd0 = r.read_directory(r.first_ifd());
  if (!ifd0) return std::nullopt;
  // Starts with IFD0's own offset, so neither pointer can lead back to it. Exif is read first, so
  // a GPS pointer to the same offset gives no GPS directory.
  std::set<uint32_t> visited{r.first_ifd()};
  PrimaryImage img;
  img.exif = sub_directory(r, *ifd0, kExifPointer, visited);
  img.gps = sub_directory(r, *ifd0, kGpsPointer, visited);
  // Moved last, because both lookups above still search it.
  img.ifd0 = std::move(*ifd0);
  return img;
}

std::optional<Directory> read_ifd1(const ByteSource& block) {
  Reader r(block);
  if (!r.valid()) return std::nullopt;
  auto ifd0 = r.read_directory(r.first_ifd());
  if (!ifd0 || ifd0->next == 0 || ifd0->next == r.first_ifd()) return std::nullopt;
  return r.read_directory(ifd0->next);
}

std::optional<PreviewLocation> ifd1_preview(const ByteSource& block) {
  auto ifd1 = read_ifd1(block);
  if (!ifd1) return std::nullopt;
  const Entry* off = ifd1->find(0x0201);
  const Entry* len = ifd1->find(0x0202);
  if (!off || !len) return std::nullopt;
  auto o = off->value.uint_at(0);
  auto l = len->value.uint_at(0);
  if (!o || !l || *o > UINT32_MAX || *l > UINT32_MAX) return std::nullopt;
  PreviewLocation p;
  p.offset = static_cast<uint32_t>(*o);
  p.length = static_cast<uint32_t>(*l);
  // Compression is optional: if it is missing or does not fit in 16 bits, the preview is still
  // returned with that field unset.
  if (const Entry* c = ifd1->find(0x0103))
    if (auto v = c->value.uint_at(0); v && *v <= UINT16_MAX) p.compression = static_cast<uint16_t>(*v);
  return p;
}

}  // namespace kolvanet::tiff
