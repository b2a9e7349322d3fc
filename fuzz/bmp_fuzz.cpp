// libFuzzer target for our BMP reader. Build and run: scripts/fuzz bmp SECONDS
#include <cstddef>
#include <cstdint>

#include "platform/bmp_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto img = kolvanet::decode_bmp(data, size);
  if (img) {
    // Touch every pixel so that a size mismatch shows up as an out-of-bounds read.
    volatile uint8_t sink = 0;
    for (uint8_t v : img->pixels) sink = sink ^ v;
    (void)sink;
  }
  return 0;
}
