// libFuzzer target for VideoDecoder over bytes in memory (our I/O glue, the demuxer whitelist and the
// frame conversion). Build and run (clang):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc fuzz/video_fuzz.cpp \
//       src/platform/video_decoder.cpp -lavformat -lavcodec -lswscale -lavutil -o build/video_fuzz && \
//       build/video_fuzz -max_total_time=60 -rss_limit_mb=4096
#include <cstddef>
#include <cstdint>

#include "platform/video_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoder = kolvanet::VideoDecoder::open_memory(data, size);
  if (!decoder) return 0;
  decoder->duration_seconds();
  if (!decoder->frame_at(5.0)) decoder->first_frame();
  return 0;
}
