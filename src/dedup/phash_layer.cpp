/*
 * Finds groups of look-alike photos among the catalogued images of the chosen sources. Candidate
 * rows are hashed on a pool, with remembered hashes used for unchanged files, and the hashes are
 * then clustered by bit distance. Each cluster loses its relatively tiny files, and what still has
 * two members becomes a group with one file marked best. Clusters refer to photos by position, so
 * the hash list and the photo list must stay in the same order.
 */
#include "dedup/phash_layer.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "dedup/bktree.h"
#include "dedup/file_memo.h"
#include "platform/decode_limit.h"

namespace kolvanet {
namespace {

constexpr size_t kHashChunk = 100;
constexpr double kPhotoConfidence = 0.85;
// Share of the largest file's size below which a cluster member is dropped.
constexpr double kMinSizeShare = 0.05;
// Pixel count that earns the full resolution mark, for example 4000 × 3000.
constexpr double kFullResolution = 12'000'000;

// Reads the rows in id order. The filter clause is built for as many sources as are then bound
// from parameter 1, so both must use the same list.
std::vector<HashedPhoto> read_candidates(DedupLayerContext& ctx) {
  std::vector<HashedPhoto> out;
  auto c = ctx.db.conn();
  auto st = c->prepare_once(
      "SELECT id, file_path, file_name, file_size, file_type, source FROM files WHERE file_type = 'image' AND "
      "file_size > 10240" +
      source_filter_clause(ctx.sources.size()) + " ORDER BY id");
  bind_sources(st, 1, ctx.sources);
  while (st.step()) {
    bool complete = true;
    // A row with a NULL in one of the six columns is left out.
    for (int col = 0; col < 6; ++col) complete = complete && !st.is_null(col);
    if (!complete) continue;
    HashedPhoto p;
    p.file_id = st.int64(0);
    p.file_path = st.text(1);
    p.file_name = st.text(2);
    p.file_size = st.int64(3);
    p.file_type = st.text(4);
    p.source = st.text(5);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

// Returns the candidate with its hash filled in, or none when the file is gone, fails to decode or
// the run is stopped. A decoding failure or an overrun of the time budget is noted in `issues`; a
// missing file and a stop are not.
std::optional<HashedPhoto> hash_photo_row(HashedPhoto candidate, LayerIssues& issues, const PictureBudget& budget,
                                          LikenessMemos* memos) {
  std::error_code ec;
  const auto st = std::filesystem::status(candidate.file_path, ec);
  if (ec || !std::filesystem::exists(st)) return std::nullopt;  // gone or not accessible
  // Taken before the file is read, so that it can be compared with the file's state afterwards.
  // Without a stamp the hash is still computed, but the memo is neither consulted nor filled.
  const auto stamp = disk_stamp(candidate.file_path);
  if (stamp && memos)
    if (auto known = memos->of<PHash>().find(candidate.file_path, *stamp)) {
      candidate.hash = *known;
      return candidate;
    }
  const auto now = [&] { return budget.clock ? budget.clock() : std::chrono::steady_clock::now(); };
  const auto deadline = now() + budget.time;
  const auto stopped = [&] { return budget.stop && budget.stop->load(std::memory_order_relaxed); };
  bool over = false;
  try {
    // `over` stays set once the deadline has passed, so the handler below can tell an overrun from
    // a damaged picture. A stop is tested first and does not set it.
    const DecodeLimitScope limit([&] { return stopped() || (over = over || now() > deadline); });
    candidate.hash = compute_phash(candidate.file_path);
  } catch (const std::exception& e) {
    if (stopped()) return std::nullopt;
    issues.note(over ? "[dedup] picture over budget: " + candidate.file_path : std::string("[dedup] phash FAIL: ") + e.what());
    return std::nullopt;
  }
  // Kept only when the file did not change while it was read.
  if (stamp && memos && unchanged_since(candidate.file_path, *stamp))
    memos->of<PHash>().put(candidate.file_path, *stamp, candidate.hash);
  return candidate;
}

// `largest` is the size of the biggest member. With 10,000,000 bytes as the largest, a file of
// 400,000 (0.04) goes and one of 500,000 (exactly 0.05) stays.
std::vector<DuplicateFile> retain_photo_size_share(std::vector<DuplicateFile> members, uint64_t largest) {
  std::erase_if(members, [&](const DuplicateFile& f) { return double(f.file_size) / double(largest) < kMinSizeShare; });
  return members;
}

// Marks one file as best and blends the new score into each quality_score. Call it once per group,
// after the members are final: sizes are ranked within the group, and a second call would blend
// again.
void choose_best_photo(Database& db, DedupGroup& group) {
  auto& files = group.files;
  if (files.empty()) return;
  auto c = db.conn();
  uint64_t smallest = files[0].file_size, largest = files[0].file_size;
  for (const auto& f : files) smallest = std::min(smallest, f.file_size), largest = std::max(largest, f.file_size);
  // At least 1, so that files of equal size get rank 0 instead of a division by zero.
  const double span = std::max(double(largest) - double(smallest), 1.0);
  size_t best = 0;
  double best_score = 0;
  std::vector<double> scores(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    // Kept when the resolution is NULL, the row is missing or the query fails; it equals the mark
    // of a 6-megapixel picture.
    double resolution = 0.5;
    bool tagged = false;
    try {
      auto st = c->prepare_once("SELECT resolution_width, resolution_height FROM files WHERE id = ?1");
      st.bind(1, files[i].file_id);
      if (st.step() && !st.is_null(0) && !st.is_null(1))
        resolution = std::min(double(st.int64(0)) * double(st.int64(1)) / kFullResolution, 1.0);
    } catch (const DbError&) {
    }
    try {
      auto st = c->prepare_once("SELECT COUNT(*) FROM file_tags WHERE file_id = ?1");
      st.bind(1, files[i].file_id);
      tagged = st.step() && st.int64(0) > 0;
    } catch (const DbError&) {
    }
    const double size_rank = (double(files[i].file_size) - double(smallest)) / span;
    // A tagged 12-megapixel file that is the largest gets 0.4 + 0.15 + 0.2 + 0.1 = 0.85; an
    // untagged 3-megapixel file that is the smallest gets 0.1 + 0.15 = 0.25.
    scores[i] = 0.4 * resolution + 0.15 + 0.2 * size_rank + 0.1 * (tagged ? 1 : 0);
    // On equal scores the later file wins.
    if (i == 0 || scores[i] >= best_score) best = i, best_score = scores[i];
  }
  for (size_t i = 0; i < files.size(); ++i) {
    files[i].is_best = i == best;
    // The best file was chosen on the new scores alone. An earlier quality of 0.5 with a new score
    // of 0.85 becomes 0.2 + 0.51 = 0.71.
    files[i].quality_score = 0.4 * files[i].quality_score + 0.6 * scores[i];
  }
  group.best_file_id = files[best].file_id;
}

// Greedy clustering in which any two members of a cluster lie within `radius`, not merely each
// within reach of the seed. `neighbours` must return positions in `hashes`. If A–B and B–C differ
// by 8 bits but A–C by 16, a radius of 10 keeps A and C apart.
std::vector<std::vector<uint32_t>> cluster_photo_hashes(std::span<const PHash> hashes, uint32_t radius,
                                                        const HashNeighbours& neighbours) {
  std::vector<std::vector<uint32_t>> result;
  std::vector<bool> handled(hashes.size(), false);
  for (uint32_t seed = 0; seed < hashes.size(); ++seed) {
    if (handled[seed]) continue;
    std::vector<uint32_t> candidates = neighbours(seed);
    // Sorting makes the outcome independent of the order in which `neighbours` lists its hits.
    // Positions below the seed are already handled, so a seed that is among its own neighbours
    // comes first and opens the first cluster.
    std::sort(candidates.begin(), candidates.end());
    std::erase_if(candidates, [&](uint32_t p) { return handled[p]; });
    std::vector<std::vector<uint32_t>> clusters;
    for (uint32_t c : candidates) {
      auto fits = [&](const std::vector<uint32_t>& cluster) {
        return std::all_of(cluster.begin(), cluster.end(),
                           [&](uint32_t m) { return phash_distance(hashes[m], hashes[c]) <= radius; });
      };
      // A candidate joins the first cluster that accepts it, even if a later one would also fit.
      auto home = std::find_if(clusters.begin(), clusters.end(), fits);
      if (home == clusters.end()) clusters.push_back({c});
      else home->push_back(c);
    }
    handled[seed] = true;
    for (auto& cluster : clusters) {
      // Members of single-photo clusters are marked too, so no position can appear in two results.
      for (uint32_t m : cluster) handled[m] = true;
      if (cluster.size() >= 2) result.push_back(std::move(cluster));
    }
  }
  return result;
}

std::vector<std::vector<uint32_t>> cluster_photo_hashes(std::span<const PHash> hashes, uint32_t radius) {
  const PHashIndex index(hashes);
  return cluster_photo_hashes(hashes, radius, [&](uint32_t p) { return index.search(hashes[p], radius); });
}

std::vector<DedupGroup> detect_phash_duplicates(DedupLayerContext& ctx, uint32_t radius) {
  std::vector<HashedPhoto> candidates = read_candidates(ctx);
  const size_t n = candidates.size();
  DedupPool pool = build_hash_pool();
  PictureBudget budget;
  budget.stop = ctx.cancel;
  ctx.report_progress("hashing", 0, n, "计算 pHash: 0");
  const std::vector<HashedPhoto> hashed = pool.collect(
      n, kHashChunk,
      [&](size_t i) -> std::optional<HashedPhoto> {
        // After a cancel the remaining rows are passed over without touching their files.
        if (ctx.cancel_requested()) return std::nullopt;
        // The row is moved out, so `candidates` must not be read after hashing.
        return hash_photo_row(std::move(candidates[i]), ctx.issues, budget, ctx.memos);
      },
      [&](size_t done) {
        ctx.report_progress("hashing", done, n, "计算 pHash: " + std::to_string(done) + "/" + std::to_string(n));
      });

  // A cancelled run leaves `hashed` incomplete, so this check comes before the comparison.
  ctx.stop_if_cancelled();
  const size_t m = hashed.size();
  std::vector<PHash> hashes(m);
  for (size_t i = 0; i < m; ++i) hashes[i] = hashed[i].hash;
  ctx.report_progress("comparing", 0, m, "BK-tree 比较中，已加载 " + std::to_string(m) + " 条哈希");
  std::vector<DedupGroup> groups;
  for (const auto& cluster : cluster_photo_hashes(hashes, radius)) {
    std::vector<DuplicateFile> members;
    uint64_t largest = 0;
    for (uint32_t p : cluster) {
      DuplicateFile f = scored_member(hashed[p], ctx.keep, kPhotoConfidence);
      largest = std::max(largest, f.file_size);
      members.push_back(std::move(f));
    }
    members = retain_photo_size_share(std::move(members), largest);
    // Tested after the size filter, which can leave a single file. Group numbers come from the
    // groups already kept, so a dropped cluster leaves no gap.
    if (members.size() < 2) continue;
    DedupGroup g;
    g.group_id = "phash_" + std::to_string(groups.size() + 1);
    g.layer = DedupLayer::Content;
    g.content_type = ContentType::Photo;
    for (const auto& f : members) g.total_size_bytes += f.file_size;
    g.files = std::move(members);
    g.match_reason = kPhotoMatchReason;
    choose_best_photo(ctx.db, g);
    groups.push_back(std::move(g));
  }
  return groups;
}

std::vector<DedupGroup> detect_phash_duplicates(DedupLayerContext& ctx) { return detect_phash_duplicates(ctx, kPhotoRadius); }

}  // namespace kolvanet
