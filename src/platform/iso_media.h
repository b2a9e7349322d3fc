#pragma once
// The samples an ISO media file (MP4, MOV, 3GP, M4V, fragmented MP4) declares. FFmpeg's demuxer keeps
// an index entry (and a size) for every sample its sample tables and track fragments declare, before
// it reads any of them: a box of a few bytes can declare a hundred million samples. Counting them
// first lets the video decoder refuse such a file, and count what it will keep in the decoders' budget.
#include <cstdint>

#include "platform/byte_source.h"

namespace kolvanet {

struct IsoMediaSamples {
  bool iso = false;      // the file starts with an ISO media box
  bool bounded = true;   // false: a compressed movie header, whose tables cannot be counted
  uint64_t samples = 0;  // index entries the demuxer will make
};

// Walks the top-level boxes, the movie's tracks and the track fragments (at most 65,536 boxes).
IsoMediaSamples iso_media_samples(const ByteSource& file);

}  // namespace kolvanet
