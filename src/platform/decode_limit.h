#pragma once
// A limit on the decoding this thread does: while a DecodeLimitScope is alive, the picture and video
// decoders ask its test at their progress points (the JPEG progress monitor, every PNG and GIF row,
// every 16 BMP rows, every 8 KiB of a still WebP, every step of TIFF strips or tiles, before and after
// the one call that decodes a HEIF picture or an animated WebP frame, the video demuxer's reads and
// interrupt callback, every video packet) and give up with a failure once it answers true. A caller bounds the time of one file (a deadline on its clock) or stops at once on
// a cancel, without any decoder knowing why. Scopes nest; the innermost holds.
#include <functional>
#include <utility>

namespace kolvanet {

using DecodeLimitTest = std::function<bool()>;

class DecodeLimitScope {
 public:
  explicit DecodeLimitScope(DecodeLimitTest stop);
  ~DecodeLimitScope();
  DecodeLimitScope(const DecodeLimitScope&) = delete;
  DecodeLimitScope& operator=(const DecodeLimitScope&) = delete;

 private:
  DecodeLimitTest stop_;
  const DecodeLimitTest* outer_test_;
};

// Whether this thread's innermost limit says to stop; false without one.
bool decode_limit_reached();

}  // namespace kolvanet
