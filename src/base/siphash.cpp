/*
 * Hashes bytes by mixing 64-bit words into a four-lane state, then a last word that carries the
 * leftover bytes and the length. The text form works out its extra byte in place instead of
 * copying the text to append it, so a change to the padding or the final rounds has to be made in
 * both functions.
 */
#include "base/siphash.h"

#include <bit>
#include <cstring>

namespace kolvanet {
namespace {

struct State {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
    v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
  }
  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Builds the word byte by byte, so the hash is the same on a big-endian host and p needs no
// alignment.
uint64_t load_le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

uint64_t siphash13(const void* data, size_t size, uint64_t k0, uint64_t k1) {
  const auto* p = static_cast<const unsigned char*>(data);
  State s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
          k1 ^ 0x7465646279746573ull};
  const size_t whole = size & ~size_t(7);
  for (size_t i = 0; i < whole; i += 8) s.absorb(load_le64(p + i));
  // The top byte is the length modulo 256, the lower ones the 0 to 7 leftover bytes: for 10 bytes
  // it is 0x0A, with bytes 8 and 9 lowest.
  uint64_t last = uint64_t(size & 0xff) << 56;
  for (size_t i = 0; i < (size & 7); ++i) last |= uint64_t(p[whole + i]) << (8 * i);
  s.absorb(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t siphash13_text(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  State s{0x736f6d6570736575ull, 0x646f72616e646f6dull, 0x6c7967656e657261ull, 0x7465646279746573ull};
  // The message is the text and one byte 0xFF: whole words straight from the text, the rest assembled.
  const size_t whole = n & ~size_t(7);
  for (size_t i = 0; i < whole; i += 8) s.absorb(load_le64(p + i));
  const size_t size = n + 1;
  uint64_t word = 0;
  size_t i = whole;
  for (; i < n; ++i) word |= uint64_t(p[i]) << (8 * (i - whole));
  word |= uint64_t(0xff) << (8 * (n - whole));
  // Seven leftover bytes and the 0xFF fill a word, leaving no room for the length, which then goes
  // into a word of its own.
  if (n - whole == 7) {
    s.absorb(word);
    word = 0;
  }
  s.absorb(word | uint64_t(size & 0xff) << 56);
  s.v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace kolvanet
