#pragma once
// 64-bit SimHash of a text: near-identical texts get values that differ in few bits.
#include <cstdint>
#include <string>
#include <string_view>

namespace kolvanet {

// Tokens are the runs of non-white-space characters (Unicode White_Space), taken as they are; each is
// hashed with SipHash-1-3 (zero keys, the text's bytes and 0xFF) and votes +1/−1 per bit. A bit is set
// when its vote is positive; a text without tokens gives 0.
uint64_t simhash64_value(std::string_view text);
// The same as 16 lower-case hexadecimal digits, bit 63 first.
std::string simhash64(std::string_view text);
std::string simhash_hex(uint64_t value);
// Number of differing bits.
inline int simhash_distance(uint64_t a, uint64_t b) { return __builtin_popcountll(a ^ b); }

}  // namespace kolvanet
