// libFuzzer target for the embedded-preview scanner: run with scripts/fuzz exif_preview SECONDS.
#include <cstddef>
#include <cstdint>
#include <string>

#include "thumbnail/exif_preview.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so a read one byte past the end is caught.
  std::string buffer(reinterpret_cast<const char*>(data), size);
  auto preview = kolvanet::find_exif_thumbnail(buffer);
  if (preview && preview->size() > size) __builtin_trap();
  return 0;
}
