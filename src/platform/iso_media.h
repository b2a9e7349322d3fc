#pragma once
// The samples an ISO media file (MP4, MOV, 3GP, M4V, fragmented MP4) declares. FFmpeg's demuxer keeps
// an index entry (and a size) for every sample its sample tables and track fragments declare, before
// it reads any of them: a box of a few bytes can declare a hundred million samples. Counting them
// first lets the video decoder refuse such a file, and count what it will keep in the decoders' budget.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/byte_source.h"

namespace kolvanet {

// One ISO base media box (MP4, MOV, HEIF): its four-letter type and where its payload and it end.
struct IsoBox {
  char type[4] = {};
  uint64_t payload = 0, end = 0;
  uint64_t size = 0;  // as its header declares it, even when cut
  bool cut = false;   // it runs past the limit it was read within, and is taken as ending there
  bool is(std::string_view t) const { return t.size() == 4 && std::memcmp(type, t.data(), 4) == 0; }
};

// The box at `at` within [at, limit): a size of 0 runs to `limit`, a size of 1 is followed by a 64-bit
// one. None when its header is not all there or its size is smaller than its header. A box running
// past `limit` is cut there (FFmpeg reads it so; stricter readers refuse a cut box).
std::optional<IsoBox> read_iso_box(const ByteSource& file, uint64_t at, uint64_t limit);

struct IsoMediaSamples {
  bool iso = false;      // the file holds a movie (moov) or a movie fragment (moof)
  bool bounded = true;   // false: a compressed movie header, or more boxes than are walked
  uint64_t samples = 0;  // index entries the demuxer will make
};

// The most boxes walked: a day's recording in one-second fragments (about 8 boxes each) fits; the walk
// keeps nothing per box, so it costs only time.
inline constexpr int kIsoMostBoxes = 1 << 20;

// Walks the top-level boxes, the movie's tracks and the track fragments (at most kIsoMostBoxes; a file
// of more is ISO media whose samples cannot be counted). A box running past its parent is cut at the
// parent's end, as FFmpeg reads it.
IsoMediaSamples iso_media_samples(const ByteSource& file);

}  // namespace kolvanet
