#pragma once
// A reader of TIFF structure (the body of every EXIF block): both byte orders, every field type,
// IFD walks with bounds, overflow and cycle checks, and caps on entries and value sizes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/byte_source.h"

namespace kolvanet::tiff {

enum Type : uint16_t {
  kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kSByte = 6, kUndefined = 7,
  kSShort = 8, kSLong = 9, kSRational = 10, kFloat = 11, kDouble = 12, kIfd = 13,
  kLong8 = 16, kSLong8 = 17, kIfd8 = 18,
};

// Bytes per element of a type; 0 for a type this reader does not know.
size_t type_size(uint16_t type);

inline constexpr size_t kMaxEntriesPerIfd = 1024;   // entries beyond are not read
inline constexpr uint64_t kMaxValueBytes = 1 << 20;  // larger values are left out
inline constexpr int kMaxDirectories = 16;           // per walk

// A field's value: its type, element count and raw bytes in the block's byte order.
struct Value {
  uint16_t type = 0;
  uint32_t count = 0;
  bool little_endian = true;
  std::string bytes;  // count × type_size(type) bytes

  // Element i as an unsigned integer: BYTE, SHORT, LONG, LONG8 and IFD types only.
  std::optional<uint64_t> uint_at(size_t i) const;
  // Element i as a signed integer: SBYTE, SSHORT, SLONG, SLONG8 only.
  std::optional<int64_t> sint_at(size_t i) const;
  // Element i as numerator and denominator: RATIONAL (unsigned) and SRATIONAL only.
  std::optional<std::pair<int64_t, int64_t>> rational_at(size_t i) const;
  // Element i of a FLOAT or DOUBLE.
  std::optional<double> real_at(size_t i) const;
  // The strings of an ASCII value, split at NUL bytes (the terminating NUL ends the last one).
  std::vector<std::string_view> ascii_strings() const;
};

struct Entry {
  uint16_t tag = 0;
  Value value;
};

struct Directory {
  uint32_t offset = 0;  // where it starts in the block
  std::vector<Entry> entries;
  uint32_t next = 0;    // offset of the next directory; 0 for none
  // The first entry with the tag; null when there is none.
  const Entry* find(uint16_t tag) const;
};

// A TIFF block whose header starts at byte 0 of the source.
class Reader {
 public:
  explicit Reader(const ByteSource& block);
  // Whether the header is a classic TIFF header ("II*\0" or "MM\0*").
  bool valid() const { return valid_; }
  bool little_endian() const { return little_endian_; }
  uint32_t first_ifd() const { return first_ifd_; }
  // The directory at an offset: none when its count or entries lie outside the block. Entries with
  // unknown types, values outside the block or values above the size cap are left out; a missing
  // next-directory field counts as 0.
  std::optional<Directory> read_directory(uint32_t offset) const;
  uint16_t u16(const char* p) const;
  uint32_t u32(const char* p) const;

 private:
  const ByteSource& block_;
  bool valid_ = false;
  bool little_endian_ = true;
  uint32_t first_ifd_ = 0;
};

// The primary image: IFD0 with its Exif (tag 0x8769) and GPS (tag 0x8825) sub-directories.
struct PrimaryImage {
  Directory ifd0;
  std::optional<Directory> exif;
  std::optional<Directory> gps;
};

// None when the header or IFD0 cannot be read; sub-directories that cannot be read (or that point
// back at a directory already read) are absent.
std::optional<PrimaryImage> read_primary_image(const ByteSource& block);

// IFD1 (the thumbnail's directory), reached through IFD0's next-directory offset; none when IFD0
// has no successor or the chain loops.
std::optional<Directory> read_ifd1(const ByteSource& block);

// Where IFD1 says its JPEG preview lies in the block.
struct PreviewLocation {
  std::optional<uint16_t> compression;  // tag 0x0103; 6 is JPEG
  uint32_t offset = 0;                  // tag 0x0201, from the start of the block
  uint32_t length = 0;                  // tag 0x0202
};
// The preview of IFD1 when it names both offset and length; none otherwise.
std::optional<PreviewLocation> ifd1_preview(const ByteSource& block);

}  // namespace kolvanet::tiff
