#pragma once
// Full Unicode case mapping of UTF-8 text (ICU, root locale): "ß" upper-cases to "SS", "ı" to "I".
#include <string>
#include <string_view>

namespace kolvanet {

// The text upper-cased; text that is not valid UTF-8 gives the empty text.
std::string to_upper_full(std::string_view utf8);
// The text lower-cased; text that is not valid UTF-8 gives the empty text.
std::string to_lower_full(std::string_view utf8);
// The text with only the ASCII letters A–Z lower-cased (extensions, header names, URL schemes).
std::string lower_ascii(std::string_view text);
// Whether two texts are equal with the ASCII letters A–Z taken as a–z (no allocation: path components).
bool equals_ascii_ignoring_case(std::string_view a, std::string_view b);

}  // namespace kolvanet
