#pragma once
// Clusters of pictures by meaning: embeddings whose pairwise similarity is at least 0.8, at most 20 per
// cluster around a leading picture.
//
// The similarity of two embeddings is their dot product over the shorter length, summed in 32-bit
// floats in index order, then clamped to 0 … 1. The clustering visits leaders in item order; a leader
// gathers the later items not yet clustered that are close to it, tries them by similarity (highest
// first, ties in item order) and takes each that is close to every member so far.
//
// The all-pairs step is the cost: a SIMD, multi-threaded pass sums every leader–candidate dot product
// 64 values at a time (after a reflection that puts the embeddings' mean direction first) and drops a
// pair as soon as the norms of the values left prove it cannot reach the threshold, allowing for every
// rounding; each pair left is recomputed exactly in index order, so the clusters are exactly those of
// comparing every pair in order.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace kolvanet {

inline constexpr float kSemanticThreshold = 0.8f;
inline constexpr size_t kSemanticMaxCluster = 20;

// The similarity as defined above (an empty embedding gives 0).
float semantic_similarity(std::span<const float> a, std::span<const float> b);

struct SemanticClustering {
  std::vector<std::vector<size_t>> clusters;  // item positions: the leader, then in joining order
  uint64_t comparisons = 0;                   // leader–candidate pairs considered
};

// `on_leader(position)` is called for every leader whose position is a multiple of 100, before its
// candidates are gathered. `threads` is the number of threads of the all-pairs pass.
SemanticClustering cluster_semantic(const std::vector<std::vector<float>>& embeddings, unsigned threads,
                                    const std::function<void(size_t)>& on_leader = {});

// The same, comparing every pair in order on the calling thread (the reference for tests and the
// benchmark).
SemanticClustering cluster_semantic_reference(const std::vector<std::vector<float>>& embeddings,
                                              const std::function<void(size_t)>& on_leader = {});

// Makes the all-pairs pass use its portable kernel even where AVX2 is available (tests).
void use_portable_semantic_kernel(bool portable);

}  // namespace kolvanet
