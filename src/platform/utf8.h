#pragma once
#include <string>
#include <string_view>

namespace kolvanet {

// Copies text, replacing every byte sequence that is not valid UTF-8 with U+FFFD.
std::string sanitize_utf8(std::string_view bytes);
// True when the bytes are valid UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace kolvanet
