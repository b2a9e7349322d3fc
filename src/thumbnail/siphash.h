#pragma once
#include <cstddef>
#include <cstdint>

namespace kolvanet {

// SipHash-1-3 (one compression round, three finalisation rounds) with a 128-bit key.
uint64_t siphash13(const void* data, size_t size, uint64_t k0 = 0, uint64_t k1 = 0);

}  // namespace kolvanet
