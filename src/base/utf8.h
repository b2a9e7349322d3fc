#pragma once
#include <string>
#include <string_view>

namespace kolvanet {

// Copies text, replacing every byte sequence that is not valid UTF-8 with U+FFFD.
std::string sanitize_utf8(std::string_view bytes);
// True when the bytes are valid UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The byte length of the Unicode White_Space character at the start of `text` (tab to carriage
// return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000),
// or 0 when it starts with anything else. `text` is UTF-8.
size_t white_space_length(std::string_view text);
// `text` without White_Space characters at both ends.
std::string_view trim_white_space(std::string_view text);
// Calls fn(token) for every maximal run of characters that are not White_Space, in order.
template <typename F>
void for_each_white_space_token(std::string_view text, F&& fn) {
  size_t start = 0, i = 0;
  while (i < text.size()) {
    const size_t w = white_space_length(text.substr(i));
    if (w == 0) {
      ++i;
      continue;
    }
    if (i > start) fn(text.substr(start, i - start));
    i += w;
    start = i;
  }
  if (i > start) fn(text.substr(start, i - start));
}

}  // namespace kolvanet
