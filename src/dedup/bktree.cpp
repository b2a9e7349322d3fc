/*
 * Answers radius queries over picture hashes in two ways. The tree grows one insert at a time, and
 * its search skips subtrees by the triangle inequality, so phash_distance must be a true metric.
 * The index is built once from a complete set: block_keys cuts each hash, the constructor groups
 * positions by block value in hash tables, and search probes those tables for values near the
 * query's before checking full distances.
 */
#include "dedup/bktree.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>

namespace kolvanet {

void BkTree::insert(const PHash& hash, int64_t file_id) {
  if (nodes_.empty()) {
    nodes_.push_back({hash, {file_id}, {}});
    return;
  }
  // Every node below an edge labelled d lies at distance d exactly from the node above it. The
  // descent keeps this by following the edge equal to the new hash's distance, or adding it where
  // lower_bound points, so children stay sorted.
  size_t at = 0;
  for (;;) {
    const uint32_t d = phash_distance(nodes_[at].hash, hash);
    if (d == 0) {
      nodes_[at].file_ids.push_back(file_id);
      return;
    }
    auto& children = nodes_[at].children;
    auto it = std::lower_bound(children.begin(), children.end(), d,
                               [](const auto& child, uint32_t dist) { return child.first < dist; });
    if (it != children.end() && it->first == d) {
      at = it->second;
      continue;
    }
    const auto index = uint32_t(nodes_.size());
    children.insert(it, {d, index});
    nodes_.push_back({hash, {file_id}, {}});  // may move the nodes; `children` is not used after
    return;
  }
}

std::vector<BkTree::Hit> BkTree::search(const PHash& query, uint32_t radius) const {
  std::vector<Hit> hits;
  if (nodes_.empty()) return hits;
  std::vector<uint32_t> stack{0};
  while (!stack.empty()) {
    const Node& node = nodes_[stack.back()];
    stack.pop_back();
    const uint32_t d = phash_distance(node.hash, query);
    // The hit refers to the node's own hash and ids without copying them, so an insert can
    // invalidate both.
    if (d <= radius) hits.push_back({node.hash, node.file_ids});
    // By the triangle inequality, only edges from d - radius to d + radius can lead to hits: with
    // d = 10 and radius 3, edges 7 to 13. Both ends are clamped, since unsigned wraparound would
    // drop valid subtrees.
    const uint32_t lo = d > radius ? d - radius : 0;
    const uint32_t hi = d > std::numeric_limits<uint32_t>::max() - radius ? std::numeric_limits<uint32_t>::max()
                                                                           : d + radius;
    // Pushed in falling distance so that the nearest edge is visited first.
    for (auto it = node.children.rbegin(); it != node.children.rend(); ++it)
      if (it->first >= lo && it->first <= hi) stack.push_back(it->second);
  }
  return hits;
}

namespace {

// Bits per block: 86, 86, 85, 85, 85, 85.
constexpr int block_bits(int b) { return 512 / PHashIndex::kBlocks + (b < 512 % PHashIndex::kBlocks ? 1 : 0); }

// Searches with a block radius of 3 or more would enumerate too many block values; they compare all.
constexpr uint32_t kMaxBlockRadius = 2;

}  // namespace

PHashIndex::Keys PHashIndex::block_keys(const PHash& h) {
  Keys keys{};
  for (int w = 0; w < 8; ++w)
    for (uint64_t bits = h.words[size_t(w)]; bits; bits &= bits - 1) {
      // Bits count from the top of each word. The lowest bit of word 1 is k = 127, which goes to
      // block 1 at position 21.
      const int k = 64 * w + 63 - std::countr_zero(bits);  // hash bit k is set
      keys[size_t(k % kBlocks)] |= Key(1) << (k / kBlocks);
    }
  return keys;
}

// The table uses only the low bits of the result, so the shifts and multiplications carry
// differences in the high key bits down to them.
uint64_t PHashIndex::slot_hash(Key key) {
  uint64_t x = uint64_t(key) ^ (uint64_t(key >> 64) * 0x9E3779B97F4A7C15ull);
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Only a view of the hashes is kept, so the caller's array must outlive the index and stay
// unchanged.
PHashIndex::PHashIndex(std::span<const PHash> hashes) : hashes_(hashes) {
  const auto n = uint32_t(hashes.size());
  std::vector<Keys> all_keys(n);
  for (uint32_t i = 0; i < n; ++i) all_keys[i] = block_keys(hashes[i]);
  std::vector<std::pair<Key, uint32_t>> keyed(n);
  for (int b = 0; b < kBlocks; ++b) {
    Block block;
    block.bits = block_bits(b);
    for (uint32_t i = 0; i < n; ++i) keyed[i] = {all_keys[i][size_t(b)], i};
    // Sorting by key, then position, makes each block value one contiguous run that a slot can
    // describe by start and count.
    std::sort(keyed.begin(), keyed.end());
    block.postings.resize(n);
    size_t unique = 0;
    for (uint32_t i = 0; i < n; ++i) {
      block.postings[i] = keyed[i].second;
      unique += i == 0 || keyed[i].first != keyed[i - 1].first;
    }
    // At most half the slots fill, so probing always meets an empty one and ends, even with no
    // hashes. Nine distinct values give 32 slots.
    block.table.resize(std::bit_ceil(std::max<size_t>(2 * unique, 16)));
    const uint64_t mask = block.table.size() - 1;
    for (uint32_t i = 0; i < n;) {
      uint32_t j = i + 1;
      while (j < n && keyed[j].first == keyed[i].first) ++j;
      uint64_t s = slot_hash(keyed[i].first) & mask;
      while (block.table[s].count) s = (s + 1) & mask;
      block.table[s] = {keyed[i].first, i, j - i};
      i = j;
    }
    blocks_.push_back(std::move(block));
  }
}

void PHashIndex::collect(const Block& block, Key key, std::vector<uint32_t>& out) const {
  const uint64_t mask = block.table.size() - 1;
  for (uint64_t s = slot_hash(key) & mask;; s = (s + 1) & mask) {
    const Slot& slot = block.table[s];
    // Entries are never removed, so an empty slot on the probe path proves the key absent.
    if (!slot.count) return;
    if (slot.key == key) {
      out.insert(out.end(), block.postings.begin() + slot.start, block.postings.begin() + slot.start + slot.count);
      return;
    }
  }
}

std::vector<uint32_t> PHashIndex::search(const PHash& query, uint32_t radius) const {
  std::vector<uint32_t> found;
  // For radius 13 this gives 2: if all six blocks differed in 3 or more bits, the distance would
  // be at least 18.
  const uint32_t block_radius = radius / kBlocks;
  if (block_radius > kMaxBlockRadius) {
    for (uint32_t i = 0; i < hashes_.size(); ++i)
      if (phash_distance(hashes_[i], query) <= radius) found.push_back(i);
    return found;
  }
  std::vector<uint32_t> candidates;
  const Keys keys = block_keys(query);
  for (size_t b = 0; b < blocks_.size(); ++b) {
    const Block& block = blocks_[b];
    const Key key = keys[b];
    collect(block, key, candidates);
    if (block_radius >= 1)
      for (int i = 0; i < block.bits; ++i) {
        const Key one = key ^ (Key(1) << i);
        collect(block, one, candidates);
        // Starting j after i tries each pair of flipped bits once; an 86-bit block takes 1 + 86 +
        // 3655 lookups.
        if (block_radius >= 2)
          for (int j = i + 1; j < block.bits; ++j) collect(block, one ^ (Key(1) << j), candidates);
      }
  }
  // A hash can match in several blocks; sorting brings its repeats together for unique and gives
  // the rising result order.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (uint32_t i : candidates)
    if (phash_distance(hashes_[i], query) <= radius) found.push_back(i);
  return found;
}

}  // namespace kolvanet
