/*
 * Changes letter case at two levels: byte loops that touch ASCII letters alone, and full mappings
 * that use such a loop for pure ASCII text and convert through ICU's UTF-16 strings otherwise. The
 * root locale keeps results independent of the user's language.
 */
#include "base/unicode_case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/utf8.h"

namespace kolvanet {

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// `ascii` maps one char and `full` changes the string in place; the content of the text picks
// between them, so they must agree on ASCII letters.
template <typename AsciiMap, typename FullMap>
std::string map_case(std::string_view s, AsciiMap ascii, FullMap full) {
  if (is_ascii(s)) {  // the common case, without ICU
    std::string out(s);
    for (char& c : out) c = ascii(c);
    return out;
  }
  // ICU would turn bad bytes into U+FFFD, so they are refused first. Empty input has already
  // returned above as ASCII.
  if (!is_valid_utf8(s)) return {};
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  full(u);
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string to_upper_full(std::string_view utf8) {
  return map_case(
      utf8, [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; },
      [](icu::UnicodeString& u) { u.toUpper(icu::Locale::getRoot()); });
}

std::string to_lower_full(std::string_view utf8) {
  return map_case(
      utf8, [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; },
      [](icu::UnicodeString& u) { u.toLower(icu::Locale::getRoot()); });
}

namespace {
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace kolvanet
