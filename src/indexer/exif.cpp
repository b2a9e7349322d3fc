/*
 * Finds the TIFF block inside a picture, parses it and turns selected tags into the texts and
 * numbers of an ExifInfo. A path is opened as a byte source, the block is located in it and viewed
 * through a slice, and the parsed directories are then asked for one tag at a time. A missing tag
 * leaves only its own field empty. The display functions choose their form by the value's stored
 * type, and the specialised ones fall back to default_display for types or texts they do not
 * handle.
 */
#include "indexer/exif.h"

#include <charconv>
#include <cmath>

#include "platform/exif_locator.h"

namespace kolvanet {

namespace {

// A tag number has meaning only within its directory: this row is looked up in IFD0, the next in
// the Exif directory and the last in the GPS directory.
constexpr uint16_t kModel = 0x0110, kImageWidth = 0x0100, kImageLength = 0x0101;
constexpr uint16_t kDateTimeOriginal = 0x9003, kFocalLength = 0x920A, kFNumber = 0x829D, kIso = 0x8827;
constexpr uint16_t kLatRef = 0x0001, kLat = 0x0002, kLngRef = 0x0003, kLng = 0x0004;

// Shortest text that reads back as the same number, never with an exponent.
std::string format_double(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation can be long: 5e-324 takes 326 characters. No double comes near 512, so the
  // conversion cannot run out of room.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Dividing as doubles makes a zero denominator yield inf or NaN, where an integer division would
// be undefined. decimal_display prints these values; gps_to_decimal rejects them.
double ratio(std::pair<int64_t, int64_t> r) { return static_cast<double>(r.first) / static_cast<double>(r.second); }

// An element without text still keeps its separator, so the later ones stay in position; a count
// of 0 gives an empty string.
template <typename F>
std::string join_elements(const tiff::Value& v, F element) {
  std::string out;
  for (size_t i = 0; i < v.count; ++i) {
    if (i) out += ", ";
    out += element(i);
  }
  return out;
}

void append_quoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  // The bytes must be unsigned: 0xE9 as a negative char would index before the hex table. Here it
  // becomes \xe9.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c > 0x7E) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// First element as an unsigned 32-bit number: BYTE, SHORT and LONG values only.
std::optional<uint32_t> first_uint(const tiff::Entry* e) {
  if (!e) return std::nullopt;
  uint16_t t = e->value.type;
  // These types hold at most 32 bits, so the cast below loses nothing.
  if (t != tiff::kByte && t != tiff::kShort && t != tiff::kLong) return std::nullopt;
  auto v = e->value.uint_at(0);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// A missing directory and a missing tag both come back as null, so callers need a single check.
const tiff::Entry* find_in(const std::optional<tiff::Directory>& dir, uint16_t tag) {
  return dir ? dir->find(tag) : nullptr;
}

const tiff::Value* value_of(const tiff::Entry* e) { return e ? &e->value : nullptr; }

}  // namespace

std::string default_display(const tiff::Value& v) {
  switch (v.type) {
    case tiff::kAscii: {
      std::string out;
      bool first = true;
      for (auto s : v.ascii_strings()) {
        if (!first) out += ", ";
        first = false;
        append_quoted(out, s);
      }
      return out;
    }
    case tiff::kRational:
    case tiff::kSRational:
      return join_elements(v, [&](size_t i) {
        auto r = v.rational_at(i);
        return r ? std::to_string(r->first) + "/" + std::to_string(r->second) : std::string();
      });
    case tiff::kFloat:
    case tiff::kDouble:
      return join_elements(v, [&](size_t i) { return format_double(v.real_at(i).value_or(0)); });
    case tiff::kSByte:
    case tiff::kSShort:
    case tiff::kSLong:
    case tiff::kSLong8:
      return join_elements(v, [&](size_t i) { return std::to_string(v.sint_at(i).value_or(0)); });
    case tiff::kUndefined:
      // Raw bytes are listed as decimal numbers, so the text 0221 gives "48, 50, 50, 49". The
      // index is checked because count may exceed the bytes held.
      return join_elements(v, [&](size_t i) {
        return i < v.bytes.size() ? std::to_string(static_cast<unsigned char>(v.bytes[i])) : std::string();
      });
    default:
      return join_elements(v, [&](size_t i) { return std::to_string(v.uint_at(i).value_or(0)); });
  }
}

std::string datetime_display(const tiff::Value& v) {
  if (v.type == tiff::kAscii) {
    auto strings = v.ascii_strings();
    // Only the first string is examined, and text after its 19th character is dropped when those
    // 19 form a date.
    if (!strings.empty() && strings[0].size() >= 19) {
      std::string_view s = strings[0].substr(0, 19);
      auto separator = [](size_t i) { return i == 4 || i == 7 || i == 13 || i == 16 || i == 10; };
      auto expected = [](size_t i) { return i == 10 ? ' ' : ':'; };
      // One pass narrows three patterns: digits with separators, spaces only, and spaces with the
      // separators kept. The blank forms need a length of exactly 19. Digits are not checked
      // against the calendar, so "0000:00:00 00:00:00" counts as a date.
      bool date = true, blank = strings[0].size() == 19, blank_with_separators = blank;
      for (size_t i = 0; i < 19; ++i) {
        if (separator(i)) {
          date = date && s[i] == expected(i);
          blank_with_separators = blank_with_separators && s[i] == expected(i);
        } else {
          date = date && is_digit(s[i]);
          blank_with_separators = blank_with_separators && s[i] == ' ';
        }
        blank = blank && s[i] == ' ';
      }
      if (date) {
        std::string out(s);
        // Only the date's colons change; those of the time, at 13 and 16, stay.
        out[4] = out[7] = '-';
        return out;
      }
      if (blank || blank_with_separators) return "unknown";
    }
  }
  return default_display(v);
}

std::string decimal_display(const tiff::Value& v) {
  if (v.type != tiff::kRational && v.type != tiff::kSRational) return default_display(v);
  return join_elements(v, [&](size_t i) {
    auto r = v.rational_at(i);
    return r ? format_double(ratio(*r)) : std::string();
  });
}

std::optional<double> gps_to_decimal(const tiff::Value* coordinate, const tiff::Value* reference) {
  if (!coordinate || coordinate->type != tiff::kRational || coordinate->count < 3) return std::nullopt;
  auto d = coordinate->rational_at(0), m = coordinate->rational_at(1), s = coordinate->rational_at(2);
  if (!d || !m || !s) return std::nullopt;
  // Degrees 48/1, minutes 51/1 and seconds 2970/100 give 48 + 0.85 + 0.00825 = 48.85825, negated
  // below for "S" or "W". Without a usable reference the value stays positive.
  double result = ratio(*d) + ratio(*m) / 60.0 + ratio(*s) / 3600.0;
  if (!std::isfinite(result)) return std::nullopt;  // a zero denominator is no position
  if (reference && reference->type == tiff::kAscii) {
    auto strings = reference->ascii_strings();
    // Only a lone upper-case letter displays as that letter; every other form is quoted.
    if (strings.size() == 1 && strings[0] == "S") result = -result;
    else if (strings.size() == 1 && strings[0] == "W") result = -result;
  }
  return result;
}

std::optional<ExifInfo> exif_info_from_block(const ByteSource& block) {
  auto image = tiff::read_primary_image(block);
  // Only an unreadable block gives no result; a readable one without these tags gives an ExifInfo
  // with empty fields.
  if (!image) return std::nullopt;
  ExifInfo info;
  const auto& exif = image->exif;
  const auto& gps = image->gps;
  info.gps_lat = gps_to_decimal(value_of(find_in(gps, kLat)), value_of(find_in(gps, kLatRef)));
  info.gps_lng = gps_to_decimal(value_of(find_in(gps, kLng)), value_of(find_in(gps, kLngRef)));
  if (auto e = find_in(exif, kDateTimeOriginal)) info.taken_at = datetime_display(e->value);
  if (auto e = image->ifd0.find(kModel)) info.camera_model = default_display(e->value);
  if (auto e = find_in(exif, kFocalLength)) info.focal_length = decimal_display(e->value);
  if (auto e = find_in(exif, kFNumber)) info.aperture = decimal_display(e->value);
  info.iso = first_uint(find_in(exif, kIso));
  info.width = first_uint(image->ifd0.find(kImageWidth));
  info.height = first_uint(image->ifd0.find(kImageLength));
  return info;
}

std::optional<ExifInfo> read_exif(const ByteSource& file) {
  auto where = locate_exif_block(file);
  if (!where) return std::nullopt;
  // Offsets inside TIFF data count from the start of its header, so the parser needs a view that
  // begins there and not at the start of the picture.
  SliceSource block(file, where->offset, where->length);
  return exif_info_from_block(block);
}

std::optional<ExifInfo> read_exif(const std::filesystem::path& path) {
  FileSource file(path);
  if (!file.is_open()) return std::nullopt;
  // The cast pins the call to the ByteSource overload, not this one.
  return read_exif(static_cast<const ByteSource&>(file));
}

}  // namespace kolvanet
