/*
 * Groups videos whose lengths agree and whose frames look alike. Candidates read from the
 * catalogue become signatures on a thread pool, the signatures are clustered around leaders, and
 * each cluster is scored, rid of members much smaller than its largest, and turned into a group
 * with one best file. Clusters hold positions in the signature vector, not in the candidate
 * vector. The clustering itself touches neither database nor files.
 */
#include "dedup/video_layer.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>


namespace kolvanet {
namespace {

constexpr double kDurationRatio = 0.8;

bool has_match(const PHash& frame, const std::vector<PHash>& others, uint32_t max_distance) {
  return std::any_of(others.begin(), others.end(),
                     [&](const PHash& o) { return phash_distance(frame, o) <= max_distance; });
}

}  // namespace

// The shorter duration must be at least 0.8 of the longer: 80 s and 100 s agree, 79 s and 100 s do
// not. Two durations of zero or less agree without a division; 0 s and 50 s give a ratio of 0 and
// do not.
bool video_durations_agree(double a, double b) {
  const double lo = std::min(a, b), hi = std::max(a, b);
  return hi <= 0 || lo / hi >= kDurationRatio;
}

// The share is taken over the shorter list: with 6 frames against 10, 3 of the 6 finding a partner
// give 0.5. Partners are not used up, so one frame of the other list may serve several. For lists
// of equal length the frames of a are the ones counted, so swapping the arguments can change the
// result.
double video_frame_share(const std::vector<PHash>& a, const std::vector<PHash>& b, uint32_t max_distance) {
  if (a.size() < kVideoMinFrames || b.size() < kVideoMinFrames) return 0;
  const auto& shorter = b.size() < a.size() ? b : a;
  const auto& other = b.size() < a.size() ? a : b;
  const auto matched = std::count_if(shorter.begin(), shorter.end(), [&](const PHash& f) { return has_match(f, other, max_distance); });
  return double(matched) / double(shorter.size());
}

std::vector<std::vector<size_t>> cluster_video_signatures(const std::vector<VideoSignature>& sigs, double threshold,
                                                          uint32_t max_distance) {
  const size_t n = sigs.size();
  // Positions by duration, so that a leader looks only at its duration window. Durations that are
  // not numbers agree with nothing and stay out.
  std::vector<size_t> by_duration;
  // Leaving NaN out also keeps the comparison below a valid ordering, which both the sort and the
  // later binary search need.
  for (size_t i = 0; i < n; ++i)
    if (!std::isnan(sigs[i].duration)) by_duration.push_back(i);
  std::stable_sort(by_duration.begin(), by_duration.end(),
                   [&](size_t x, size_t y) { return sigs[x].duration < sigs[y].duration; });
  auto duration_at = [&](size_t k) { return sigs[by_duration[k]].duration; };

  std::vector<bool> taken(n, false);
  std::vector<std::vector<size_t>> clusters;
  std::vector<size_t> window;
  for (size_t leader = 0; leader < n; ++leader) {
    const VideoSignature& l = sigs[leader];
    if (taken[leader] || std::isnan(l.duration) || l.frame_hashes.size() < kVideoMinFrames) continue;
    // A slightly widened window by binary search; the exact test follows.
    const double lo = l.duration > 0 ? l.duration * kDurationRatio * (1 - 1e-9) : -INFINITY;
    // A 100 s leader gets a window of 80 s to 125 s, widened by a billionth so that rounding
    // cannot lose a video at the edge. A leader of zero or less gets every duration up to 0, the
    // ones that agree with it.
    const double hi = l.duration > 0 ? l.duration / kDurationRatio * (1 + 1e-9) : 0;
    size_t first = size_t(std::lower_bound(by_duration.begin(), by_duration.end(), lo,
                                           [&](size_t p, double v) { return sigs[p].duration < v; }) -
                          by_duration.begin());
    window.clear();
    for (size_t k = first; k < by_duration.size() && duration_at(k) <= hi; ++k) {
      const size_t c = by_duration[k];
      // Earlier positions have had their turn as leader and were compared with this one then, if
      // they could lead at all.
      if (c > leader && !taken[c] && video_durations_agree(l.duration, sigs[c].duration)) window.push_back(c);
    }
    // Back from duration order to position order, so that members follow the order of sigs.
    std::sort(window.begin(), window.end());
    // Candidates are compared with the leader only, so two members of a cluster may share few
    // frames with each other.
    std::vector<size_t> cluster{leader};
    for (size_t c : window)
      if (video_frame_share(l.frame_hashes, sigs[c].frame_hashes, max_distance) >= threshold) {
        cluster.push_back(c);
        taken[c] = true;
      }
    if (cluster.size() < 2) continue;
    taken[leader] = true;
    clusters.push_back(std::move(cluster));
  }
  return clusters;
}

}  // namespace kolvanet

namespace kolvanet {
namespace {

constexpr size_t kSignatureChunk = 10;
constexpr double kVideoConfidence = 0.75;
constexpr double kMinSizeShare = 0.3;

void send_extracting(DedupLayerContext& ctx, uint64_t current, uint64_t total) {
  ctx.report_progress("extracting", current, total,
                      "视频关键帧提取: " + std::to_string(current) + "/" + std::to_string(total));
}

// The number of candidate videos; 0 when the count cannot be read.
int64_t count_candidates(DedupLayerContext& ctx) {
  try {
    auto c = ctx.db.conn();
    auto st = c->prepare_once("SELECT COUNT(*) FROM files WHERE file_type = 'video' AND file_size > 10240" +
                              source_filter_clause(ctx.sources.size()));
    bind_sources(st, 1, ctx.sources);
    return st.step() ? st.int64(0) : 0;
  } catch (const DbError&) {
    return 0;
  }
}

std::vector<VideoCandidate> read_candidates(DedupLayerContext& ctx) {
  std::vector<VideoCandidate> out;
  auto c = ctx.db.conn();
  auto st = c->prepare_once("SELECT id, file_path, file_name, file_size, source FROM files WHERE file_type = 'video' "
                            "AND file_size > 10240" +
                            source_filter_clause(ctx.sources.size()) + " ORDER BY id");
  bind_sources(st, 1, ctx.sources);
  while (st.step()) {
    bool complete = true;
    for (int col = 0; col < 5; ++col) complete = complete && !st.is_null(col);
    // The size, column 3, goes last here because the braces fill the fields in their declared
    // order.
    if (complete) out.push_back({st.int64(0), st.text(1), st.text(2), st.text(4), uint64_t(std::max<int64_t>(st.int64(3), 0))});
  }
  return out;
}

// The first member with the highest quality_score (starting from −1, so that the first member wins
// when none exceeds it).
size_t best_video(const std::vector<DuplicateFile>& members) {
  size_t best = 0;
  double top = -1;
  for (size_t i = 0; i < members.size(); ++i)
    if (members[i].quality_score > top) best = i, top = members[i].quality_score;
  return best;
}

}  // namespace

// With a largest file of 100 MB, a member of 29 MB goes and one of 30 MB stays. The caller makes
// sure that largest is not 0, as it is the divisor.
std::vector<DuplicateFile> retain_video_size_share(std::vector<DuplicateFile> members, uint64_t largest) {
  std::erase_if(members, [&](const DuplicateFile& f) { return double(f.file_size) / double(largest) < kMinSizeShare; });
  return members;
}

std::vector<DedupGroup> detect_video_duplicates(DedupLayerContext& ctx, double threshold) {
  const int64_t count = count_candidates(ctx);
  // A count that could not be read is 0 and ends the layer here too, without groups.
  if (count < 2) return {};
  const std::vector<VideoCandidate> candidates = read_candidates(ctx);
  // The total counts rows that read_candidates skips for a NULL column, so progress may stop short
  // of it.
  const auto total = uint64_t(count);
  send_extracting(ctx, 0, total);
  DedupPool pool = build_hash_pool();
  const std::vector<VideoSignature> sigs = pool.collect(
      candidates.size(), kSignatureChunk,
      [&](size_t i) -> std::optional<VideoSignature> {
        // After a cancel the remaining jobs return at once; the check after the pass keeps a
        // partial set of signatures from being clustered.
        if (ctx.cancel_requested()) return std::nullopt;
        return extract_video_signature(candidates[i], ctx.cancel, ctx.memos);
      },
      [&](size_t done) { send_extracting(ctx, done, total); });
  ctx.stop_if_cancelled();

  std::vector<DedupGroup> groups;
  for (const auto& cluster : cluster_video_signatures(sigs, threshold)) {
    std::vector<DuplicateFile> members;
    uint64_t largest = 0;
    for (size_t p : cluster) {
      const VideoSignature& s = sigs[p];
      DuplicateFile f;
      f.file_id = s.file_id;
      f.file_path = s.file_path;
      f.file_name = s.file_name;
      f.file_size = s.file_size;
      f.file_type = "video";
      f.source = s.source;
      const double keep = ctx.keep(s.file_name, s.file_path, int64_t(s.file_size), s.source, "video");
      // The bonus for length reaches its cap of 0.2 at about 3.3 s (e to the power 1.2), so it
      // separates only very short videos; below 1 s it is negative. A keep score of 0.7 and 60 s
      // give 0.9.
      f.quality_score = std::min(keep + std::min(std::log(s.duration) / 6, 0.2), 1.0);
      f.match_confidence = kVideoConfidence;
      largest = std::max(largest, f.file_size);
      members.push_back(std::move(f));
    }
    if (largest > 0) members = retain_video_size_share(std::move(members), largest);
    // The size filter can leave a single file, which is no duplicate. Group numbers come from
    // groups.size(), so a cluster dropped here leaves no gap.
    if (members.size() < 2) continue;
    const size_t best = best_video(members);
    members[best].is_best = true;
    DedupGroup g;
    g.group_id = "video_" + std::to_string(groups.size() + 1);
    g.layer = DedupLayer::Content;
    g.content_type = ContentType::Video;
    g.best_file_id = members[best].file_id;
    for (const auto& f : members) g.total_size_bytes += f.file_size;
    g.files = std::move(members);
    g.match_reason = kVideoMatchReason;
    groups.push_back(std::move(g));
  }
  return groups;
}

std::vector<DedupGroup> detect_video_duplicates(DedupLayerContext& ctx) {
  return detect_video_duplicates(ctx, kVideoFrameThreshold);
}

}  // namespace kolvanet
