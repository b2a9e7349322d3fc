#include "dedup/simhash.h"

#include <array>

#include "base/siphash.h"
#include "base/utf8.h"

namespace kolvanet {

uint64_t simhash64_value(std::string_view text) {
  // ones[i] counts the tokens whose hash has bit i set; the vote of bit i is ones[i] − (tokens − ones[i]).
  std::array<uint64_t, 64> ones{};
  uint64_t tokens = 0;
  for_each_white_space_token(text, [&](std::string_view token) {
    const uint64_t h = siphash13_text(token);
    for (int i = 0; i < 64; ++i) ones[size_t(i)] += (h >> i) & 1;
    ++tokens;
  });
  uint64_t value = 0;
  for (int i = 0; i < 64; ++i)
    if (2 * ones[size_t(i)] > tokens) value |= uint64_t(1) << i;
  return value;
}

std::string simhash_hex(uint64_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 0; i < 16; ++i) out[size_t(i)] = kHex[(value >> (60 - 4 * i)) & 0xf];
  return out;
}

std::string simhash64(std::string_view text) { return simhash_hex(simhash64_value(text)); }

}  // namespace kolvanet
