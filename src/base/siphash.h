#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kolvanet {

// SipHash-1-3 (one compression round, three finalisation rounds) with a 128-bit key.
uint64_t siphash13(const void* data, size_t size, uint64_t k0 = 0, uint64_t k1 = 0);

// The hash of a text as the thumbnail names and the document SimHash take it: SipHash-1-3 with both
// keys zero over the text's bytes followed by one byte 0xFF.
uint64_t siphash13_text(std::string_view text);

}  // namespace kolvanet
