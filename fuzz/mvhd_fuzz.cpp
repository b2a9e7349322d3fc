// libFuzzer target: the movie-header capture time over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "indexer/video_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kolvanet::parse_mvhd_creation_time(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
