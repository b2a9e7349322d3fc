#pragma once
// The picture likeness layer (key "phash"): photos whose gradient hashes (phash.h) lie within a
// radius of each other, gathered into complete-linkage clusters; members tiny next to the largest
// are dropped, and the photo to keep is chosen by a photo quality score.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dedup/dedup_run.h"
#include "dedup/phash.h"

namespace kolvanet {

// Largest hash distance of two photos in one group.
inline constexpr uint32_t kPhotoRadius = 5;
inline constexpr const char* kPhotoMatchReason = "像素视觉相似";

// The layer function of the run's table (radius kPhotoRadius).
std::vector<DedupGroup> detect_phash_duplicates(DedupLayerContext& ctx);
std::vector<DedupGroup> detect_phash_duplicates(DedupLayerContext& ctx, uint32_t radius);

// A photo candidate as read from the catalogue, and its hash.
struct HashedPhoto {
  PHash hash;
  int64_t file_id = 0;
  std::string file_path;
  std::string file_name;
  std::string file_type;
  std::string source;
  int64_t file_size = 0;
};

// The work one picture may take. Its decode gives up once `time` has passed on `clock` (the steady
// clock when none is given) or at once when `stop` is set, at the decoders' next progress point
// (decode_limit.h). Its memory is bounded by the decoders' pixel cap and their shared memory budget.
struct PictureBudget {
  std::chrono::milliseconds time{10'000};
  const std::atomic<bool>* stop = nullptr;
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// Hashes one candidate (its hash field is filled); none when the file is gone (silently), cannot be
// decoded (noted as "[dedup] phash FAIL: {reason}"), runs past its budget's time (noted as "[dedup]
// picture over budget: {path}") or is stopped by the budget's flag (silently). A file hashed before
// with these `memos` and not changed since (file_memo.h) is not read again.
std::optional<HashedPhoto> hash_photo_row(HashedPhoto candidate, LayerIssues& issues, const PictureBudget& budget = {},
                                          LikenessMemos* memos = nullptr);

// Keeps, in order, the members whose size is at least 5 % of `largest`.
std::vector<DuplicateFile> retain_photo_size_share(std::vector<DuplicateFile> members, uint64_t largest);

// Marks the member to keep by its photo score (0.4 × resolution share of 12 MP + 0.15 for
// sharpness + 0.2 × size rank + 0.1 when tagged; the last of equal scores wins) and blends every
// member's quality_score as 0.4 × keep score + 0.6 × photo score.
void choose_best_photo(Database& db, DedupGroup& group);

// The neighbours of the hash at a position: the positions of every hash within the radius, itself
// included, in any order.
using HashNeighbours = std::function<std::vector<uint32_t>(uint32_t position)>;

// Complete-linkage clusters, first fit. Each hash not yet handled, in list order, is a seed; its
// candidates are its neighbours not yet handled, in list order (so the seed comes first), and each
// joins the first cluster all of whose members are within the radius of it, or starts a new one.
// Every candidate of a seed counts as handled afterwards. Answers the clusters of two or more
// positions, in the order they were formed.
std::vector<std::vector<uint32_t>> cluster_photo_hashes(std::span<const PHash> hashes, uint32_t radius,
                                                        const HashNeighbours& neighbours);
// The same with the multi-index search (PHashIndex).
std::vector<std::vector<uint32_t>> cluster_photo_hashes(std::span<const PHash> hashes, uint32_t radius);

}  // namespace kolvanet
