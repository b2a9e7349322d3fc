#pragma once
#include <string>
#include <string_view>

namespace kolvanet {

// Standard base64 with = padding.
std::string encode_base64(std::string_view bytes);

}  // namespace kolvanet
