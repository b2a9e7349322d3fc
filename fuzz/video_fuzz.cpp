// libFuzzer target for VideoDecoder over bytes in memory (our I/O glue, the demuxer whitelist and the
// frame conversion). Build and run: scripts/fuzz video SECONDS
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
