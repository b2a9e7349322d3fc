#pragma once
// What the video likeness layer compares: a video's duration and the gradient hashes (phash.h
// layout) of up to 60 frames taken at equal steps through it.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dedup/phash.h"

namespace kolvanet {

class LikenessMemos;

class VideoDecoder;
struct YuvFrameView;

struct VideoCandidate {
  int64_t file_id = 0;
  std::string file_path;
  std::string file_name;
  std::string source;
  uint64_t file_size = 0;
};

struct VideoSignature {
  std::string file_path;
  std::string file_name;
  std::string source;
  std::vector<PHash> frame_hashes;  // frames that could be hashed and are not flat, in time order; may be empty
  int64_t file_id = 0;
  uint64_t file_size = 0;
  double duration = 0;  // seconds
};

// Frames sampled for a duration: one a second, at least 10 and at most 60.
uint32_t video_sample_count(double duration_secs);

// The hash of a decoded frame: every pixel turned to RGB from its luma and chroma and to grey by
// (77 R + 150 G + 29 B) >> 8, the grid of the grey frame's cell means (phash_mean_grid), and a bit set
// where a cell exceeds its neighbour by more than 2 grey levels. None for frames under 17 pixels in either
// direction.
std::optional<PHash> video_frame_hash(const YuvFrameView& frame);

// Hashes of the frames at i × duration / n for i = 0 … n − 1 (n = video_sample_count); frames that
// cannot be decoded, and nearly flat frames (fewer than 16 bits set), are left out. Stops between
// frames once `stop` is set, answering the frames hashed so far.
std::vector<PHash> sample_video_frame_hashes(VideoDecoder& decoder, double duration_secs,
                                             const std::atomic<bool>* stop = nullptr);

// Opens the file once for its duration and its frames. None when the file is gone or its duration
// cannot be read, or when `stop` was set during the work; an audio-only file, or one whose frames
// cannot be decoded, gets an empty frame list. A file read before with these `memos` and not changed
// since (file_memo.h) is not read again.
std::optional<VideoSignature> extract_video_signature(const VideoCandidate& candidate,
                                                      const std::atomic<bool>* stop = nullptr,
                                                      LikenessMemos* memos = nullptr);

}  // namespace kolvanet
