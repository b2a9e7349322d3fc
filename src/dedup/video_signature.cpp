#include "dedup/video_signature.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "dedup/file_memo.h"
#include "platform/decode_limit.h"
#include "platform/image.h"
#include "platform/video_decoder.h"

namespace kolvanet {
namespace {

constexpr uint32_t kMinSamples = 10;
constexpr uint32_t kMaxSamples = 60;

// Neighbouring cells count as different only beyond this many grey levels, so that compression noise
// in flat areas flips no bits.
constexpr float kFrameMargin = 2.f;

// Frames with fewer set bits than this are nearly flat (black, a fade, a title card, a soft
// gradient): they say nothing about what a video shows, and would make unrelated flat videos match.
constexpr uint32_t kMinFrameBits = 16;

uint32_t set_bits(const PHash& h) {
  uint32_t n = 0;
  for (uint64_t w : h.words) n += uint32_t(__builtin_popcountll(w));
  return n;
}

uint32_t channel(float v) { return uint32_t(std::clamp(v, 0.0f, 255.0f)); }

// RGB from luma and chroma, then grey by (77 R + 150 G + 29 B) >> 8.
uint8_t pixel_grey(const YuvFrameView& f, int x, int y) {
  const float yv = f.y_at(x, y), u = float(f.cb_at(x, y)), v = float(f.cr_at(x, y));
  const uint32_t r = channel(yv + 1.402f * v);
  const uint32_t g = channel(yv - 0.344f * u - 0.714f * v);
  const uint32_t b = channel(yv + 1.772f * u);
  return uint8_t((77 * r + 150 * g + 29 * b) >> 8);
}

struct KnownSignature {
  std::vector<PHash> frames;
  double duration = 0;
};

}  // namespace

uint32_t video_sample_count(double d) {
  const double capped = std::min(std::max(std::isnan(d) ? 0.0 : d, 0.0), 4294967295.0);
  return std::clamp(uint32_t(capped), kMinSamples, kMaxSamples);
}

std::optional<PHash> video_frame_hash(const YuvFrameView& f) {
  if (f.width < kPHashGrid || f.height < kPHashGrid) return std::nullopt;
  // The whole frame in grey, each cell of the grid the exact mean of its area, as pictures are hashed:
  // one pixel per cell would land on different details in a copy of another size.
  Image grey(f.width, f.height, 1);
  for (int y = 0; y < f.height; ++y) {
    uint8_t* row = grey.row(y);
    for (int x = 0; x < f.width; ++x) row[x] = pixel_grey(f, x, y);
  }
  return phash_of_grid(phash_mean_grid(grey), kFrameMargin);
}

std::vector<PHash> sample_video_frame_hashes(VideoDecoder& decoder, double d, const std::atomic<bool>* stop) {
  std::vector<PHash> hashes;
  if (!decoder.has_video() || decoder.width() < kPHashGrid || decoder.height() < kPHashGrid) return hashes;
  const uint32_t n = video_sample_count(d);
  const double step = d / n;
  for (uint32_t i = 0; i < n; ++i) {
    if (stop && stop->load(std::memory_order_relaxed)) break;
    const auto frame = decoder.yuv_frame_at(std::max(0.0, i * step));
    if (!frame) continue;
    if (auto hash = video_frame_hash(*frame); hash && set_bits(*hash) >= kMinFrameBits) hashes.push_back(*hash);
  }
  return hashes;
}

std::optional<VideoSignature> extract_video_signature(const VideoCandidate& c, const std::atomic<bool>* stop,
                                                      LikenessMemos* memos) {
  std::error_code ec;
  const std::filesystem::path path(c.file_path);
  if (!std::filesystem::exists(std::filesystem::status(path, ec)) || ec) return std::nullopt;
  const auto stamp = disk_stamp(c.file_path);
  if (stamp && memos)
    if (auto known = memos->of<KnownSignature>().find(c.file_path, *stamp))
      return VideoSignature{c.file_path, c.file_name, c.source, std::move(known->frames), c.file_id, c.file_size,
                            known->duration};
  // The flag reaches into the decoder too: a long open or decode stops at its next read or packet.
  const DecodeLimitScope limit([stop] { return stop && stop->load(std::memory_order_relaxed); });
  auto decoder = VideoDecoder::open_file(path, VideoOpen::AllowAudioOnly);
  if (!decoder) return std::nullopt;
  const auto duration = decoder->duration_seconds();
  if (!duration) return std::nullopt;
  VideoSignature sig{c.file_path, c.file_name, c.source, {}, c.file_id, c.file_size, *duration};
  sig.frame_hashes = sample_video_frame_hashes(*decoder, *duration, stop);
  if (stop && stop->load()) return std::nullopt;
  if (stamp && memos && unchanged_since(c.file_path, *stamp))
    memos->of<KnownSignature>().put(c.file_path, *stamp, {sig.frame_hashes, *duration});
  return sig;
}


}  // namespace kolvanet
