#pragma once
// Radius searches over picture hashes. BkTree is the metric tree (nodes in one flat vector, children
// by edge distance); PHashIndex answers the same neighbour sets much faster by multi-index hashing:
// the 512 bits are cut into 6 blocks, and by the pigeonhole rule a hash within radius r of the query
// agrees with it on some block to within ⌊r / 6⌋ bits (exactly, for r ≤ 5), so only the entries
// sharing such a block value are compared in full.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "dedup/phash.h"

namespace kolvanet {

class BkTree {
 public:
  // Adds a file with its hash; files with equal hashes share one node, in insertion order.
  void insert(const PHash& hash, int64_t file_id);

  struct Hit {
    const PHash& hash;
    std::span<const int64_t> file_ids;  // valid until the next insert
  };
  // One hit per node within `radius` of the query, depth first (a node before its descendants,
  // siblings by rising edge distance).
  std::vector<Hit> search(const PHash& query, uint32_t radius) const;

  size_t node_count() const { return nodes_.size(); }

 private:
  struct Node {
    PHash hash;
    std::vector<int64_t> file_ids;
    std::vector<std::pair<uint32_t, uint32_t>> children;  // (edge distance, node index), by distance
  };
  std::vector<Node> nodes_;  // nodes_[0] is the root
};

class PHashIndex {
 public:
  explicit PHashIndex(std::span<const PHash> hashes);

  // The positions (in the hashes given to the constructor) of every hash within `radius` of the
  // query, in rising order. Safe to call from several threads at once.
  std::vector<uint32_t> search(const PHash& query, uint32_t radius) const;

  static constexpr int kBlocks = 6;

 private:
  using Key = unsigned __int128;
  struct Slot {
    Key key = 0;
    uint32_t start = 0;
    uint32_t count = 0;  // 0: empty slot
  };
  struct Block {
    int bits = 0;
    std::vector<Slot> table;         // open addressing, size a power of two
    std::vector<uint32_t> postings;  // positions grouped by block value, rising within a group
  };
  using Keys = std::array<Key, kBlocks>;

  static Keys block_keys(const PHash& h);
  static uint64_t slot_hash(Key key);
  void collect(const Block& block, Key key, std::vector<uint32_t>& out) const;

  std::span<const PHash> hashes_;
  std::vector<Block> blocks_;
};

}  // namespace kolvanet
