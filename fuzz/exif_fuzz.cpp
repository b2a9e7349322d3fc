// libFuzzer target: the EXIF reader over arbitrary picture bytes, and over them as a bare TIFF block.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "indexer/exif.h"
#include "platform/tiff_reader.h"

using namespace kolvanet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemorySource src(std::string_view(reinterpret_cast<const char*>(data), size));
  if (auto info = read_exif(src)) (void)to_json(*info);
  if (auto info = exif_info_from_block(src)) (void)to_json(*info);
  (void)tiff::ifd1_preview(src);
  return 0;
}
