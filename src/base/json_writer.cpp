/*
 * Appends JSON to one buffer, where sep() puts a comma before a value unless it is the first in
 * its container or follows a key. The writer does not check nesting: callers must pair begin with
 * end and follow each key with one value.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cstdio>

#include "base/utf8.h"

namespace kolvanet {

void JsonWriter::number(int64_t v) {
  sep();
  // The longest int64_t, -9223372036854775808, takes 20 characters, so the conversion always fits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::number(uint64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::number(double v) {
  // Tested before sep(), because null() calls sep() itself and a second call would write a second
  // comma.
  if (!std::isfinite(v)) {
    null();
    return;
  }
  sep();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);  // shortest form that reads back the same
  out_.append(buf, r.ptr);
}

void JsonWriter::number_f32(float v) {
  if (!std::isfinite(v)) {
    null();
    return;
  }
  sep();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  out_ += text;
  // 3 becomes "3.0", while "0.5" and "1e+20" stay as they are.
  if (text.find_first_of(".eE") == std::string_view::npos) out_ += ".0";
}

void JsonWriter::key(std::string_view k) {
  string(k);
  out_ += ':';
  // Set last, since the sep() inside string() clears it.
  after_key_ = true;
}

void JsonWriter::string(std::string_view v) {
  sep();
  // Declared outside the if because v may point into it for the rest of the function.
  std::string clean;
  if (!is_valid_utf8(v)) {
    clean = sanitize_utf8(v);
    v = clean;
  }
  out_ += '"';
  for (size_t i = 0; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7f || c == '<') {  // '<' never forms a closing tag inside a page script
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out_ += buf;
        } else if (c == 0xE2 && i + 2 < v.size() && static_cast<unsigned char>(v[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(v[i + 2]) == 0xA8 || static_cast<unsigned char>(v[i + 2]) == 0xA9)) {
          out_ += static_cast<unsigned char>(v[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          // U+2028 and U+2029 take three bytes, E2 80 A8 and E2 80 A9; the loop's own step passes
          // the third.
          i += 2;
        } else {
          out_ += static_cast<char>(c);
        }
    }
  }
  out_ += '"';
}

}  // namespace kolvanet
