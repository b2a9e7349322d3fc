#pragma once
// The video likeness layer (key "video"): videos of close durations whose sampled frames largely
// match.
#include <cstddef>
#include <vector>

#include "dedup/dedup_run.h"
#include "dedup/video_signature.h"

namespace kolvanet {

// Share of matching frames from which two videos of agreeing durations are copies.
inline constexpr double kVideoFrameThreshold = 0.7;
inline constexpr const char* kVideoMatchReason = "视频相似";

// The layer function of the run's table (threshold kVideoFrameThreshold).
std::vector<DedupGroup> detect_video_duplicates(DedupLayerContext& ctx);
std::vector<DedupGroup> detect_video_duplicates(DedupLayerContext& ctx, double threshold);

// Keeps, in order, the members whose size is at least 30 % of `largest`.
std::vector<DuplicateFile> retain_video_size_share(std::vector<DuplicateFile> members, uint64_t largest);

// Frames within this many differing bits match.
inline constexpr uint32_t kVideoFrameMatchDistance = 10;
// Signatures with fewer hashed frames than this match nothing.
inline constexpr size_t kVideoMinFrames = 5;

// True when min ÷ max of the two durations is at least 0.8 (or both are at most 0).
bool video_durations_agree(double a, double b);

// The share of the frames of the shorter list (the first on equal lengths) that have a frame of
// the other list within `max_distance` bits, between 0 and 1; 0 when either list has fewer
// than kVideoMinFrames frames.
double video_frame_share(const std::vector<PHash>& a, const std::vector<PHash>& b,
                         uint32_t max_distance = kVideoFrameMatchDistance);

// Groups around leaders: each signature not yet taken, in list order, leads; every later signature
// not yet taken whose duration agrees with the leader's and whose frame share with the leader is at
// least `threshold` joins it. A leader that gathered someone is taken with its members; one left
// alone is not taken but leads no more. Only signatures within the leader's duration window are
// looked at. Answers the clusters (leader first, then members in list order), in the order formed.
std::vector<std::vector<size_t>> cluster_video_signatures(const std::vector<VideoSignature>& signatures,
                                                          double threshold,
                                                          uint32_t max_distance = kVideoFrameMatchDistance);

}  // namespace kolvanet
