/*
 * Encodes bytes as base64 text with libsodium.
 */
#include "platform/base64.h"

#include <sodium.h>

namespace kolvanet {

std::string encode_base64(std::string_view bytes) {
  const size_t len = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // For 3 bytes len is 5, four characters and the NUL, so 4 remain; empty input gives len 1 and an
  // empty string.
  out.resize(len - 1);  // the terminating NUL
  return out;
}

}  // namespace kolvanet
