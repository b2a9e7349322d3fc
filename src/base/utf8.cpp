/*
 * Checks, repairs and trims UTF-8 held in byte strings. Validation and repair both step through
 * the text with valid_sequence, so they agree on what is valid; the trimming relies on
 * white_space_length alone and does not validate.
 */
#include "base/utf8.h"

namespace kolvanet {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t valid_sequence(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  // Bounds of the second byte, narrowed for four lead bytes: E0 and F0 would otherwise admit
  // overlong forms, ED surrogates and F4 values above U+10FFFF. C0 and C1 could begin overlong
  // forms alone, so no branch takes them.
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, lo = 0xA0;
  else if (c == 0xED) n = 3, hi = 0x9F;
  else if (c >= 0xE1 && c <= 0xEF) n = 3;
  else if (c == 0xF0) n = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) n = 4, hi = 0x8F;
  else return 0;
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = valid_sequence(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

size_t white_space_length(std::string_view t) {
  if (t.empty()) return 0;
  // Reads past the end give 0, which matches no later byte tested below, so a character cut short
  // counts as no white space.
  const auto b = [&](size_t k) { return k < t.size() ? static_cast<unsigned char>(t[k]) : 0u; };
  const unsigned c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2) return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
  if (c == 0xE1) return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;  // U+1680
  if (c == 0xE2) {
    if (b(1) == 0x80) {
      const unsigned d = b(2);
      return (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF) && d >= 0x80 ? 3 : 0;  // U+2000-200A, 2028, 2029, 202F
    }
    return (b(1) == 0x81 && b(2) == 0x9F) ? 3 : 0;  // U+205F
  }
  if (c == 0xE3) return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;  // U+3000
  return 0;
}

std::string_view trim_white_space(std::string_view t) {
  size_t i = 0;
  while (i < t.size()) {
    const size_t w = white_space_length(t.substr(i));
    if (!w) break;
    i += w;
  }
  t.remove_prefix(i);
  // Scan back to the start of the last character and test it, until one is not white space.
  while (!t.empty()) {
    // Steps back over at most three continuation bytes, as the longest UTF-8 character has four.
    size_t k = t.size() - 1;
    while (k > 0 && (static_cast<unsigned char>(t[k]) & 0xC0) == 0x80 && t.size() - k < 4) --k;
    const size_t w = white_space_length(t.substr(k));
    // The white space must reach the very end: in a space followed by a stray 0x80, k lands on the
    // space, but 0 + 1 is not 2, so trimming stops.
    if (w == 0 || k + w != t.size()) break;
    t.remove_suffix(w);
  }
  return t;
}

std::string sanitize_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t n = valid_sequence(s, i);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // Moves on by one byte, so E2 82 41 becomes two U+FFFD and then "A".
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace kolvanet
