#pragma once
// The HNSW graph of the nearest-neighbour index: hnswlib's layout and layer search, with the insertion
// the index needs (entries at given data ids, in parallel, levels drawn from the id and capped by the
// layer count) and its own query that shares nothing mutable between concurrent searches. This is the
// one part of the program that sees hnswlib; the rest knows the graph through this class.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai/embedding.h"

namespace kolvanet {

inline constexpr size_t kAnnMaxConnections = 32;   // per node on the upper layers (twice that on layer 0)
inline constexpr size_t kAnnEfConstruction = 200;  // candidate list while inserting

// What the graph stores per entry: the vector in 8-bit steps (each value rounded to a multiple of
// its largest magnitude / 127) and 1 / the length of those steps, a quarter of the float vector's
// bytes. A distance costs one integer sum of products; it is the cosine distance of the rounded
// vectors, close to (not exactly) that of the vectors, so the index re-ranks the graph's candidates
// by the vectors themselves.
struct GraphVector {
  int8_t codes[kEmbeddingDim];
  float inverse_length;  // 0 for a vector without direction (or not finite)
};
static_assert(sizeof(GraphVector) == kEmbeddingDim + sizeof(float));

GraphVector make_graph_vector(const float* values);
// The cosine distance of two entries in GraphVector layout, at least 0; an entry without direction is
// 1 away from everything.
float graph_distance(const void* a, const void* b);

class HnswGraph {
 public:
  // An empty graph with room for `capacity` entries and at most `layers` layers.
  HnswGraph(size_t capacity, int layers);
  ~HnswGraph();
  HnswGraph(const HnswGraph&) = delete;
  HnswGraph& operator=(const HnswGraph&) = delete;

  // The graph that save() wrote to `path`, with room for `capacity` entries; throws when the file
  // cannot be read.
  static std::unique_ptr<HnswGraph> load(const std::string& path, size_t capacity);
  // Writes the graph to `path` (hnswlib's format); throws on failure.
  void save(const std::string& path) const;
  // Bytes that save() writes, to check that the file on disk is whole.
  uint64_t saved_bytes() const;
  // The layout and the entries are those this class writes: our vectors, our connection counts,
  // labels equal to the data ids, an entry point on the top level, `expected` entries.
  bool well_formed(size_t expected) const;

  size_t count() const;
  size_t capacity() const;
  void set_count(size_t n);
  void set_layers(int layers);
  // Grows the capacity to at least `needed` (by half again at least).
  void reserve(size_t needed);

  // Adds the entry `index` (below the capacity, not yet used). Safe to call from several threads for
  // different entries.
  void insert_at(size_t index, const GraphVector& item);
  // The k nearest entries with a candidate list of max(ef, k), nearest first: distance and data id.
  // The graph must not change meanwhile.
  std::vector<std::pair<float, uint32_t>> knn(const GraphVector& query, size_t k, size_t ef) const;
  // Entry i's vector in GraphVector layout.
  const void* stored_at(size_t i) const;

  // Bytes the graph holds: the entries' block, the upper layers' lists, the per-entry tables.
  size_t memory_bytes() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  explicit HnswGraph(std::unique_ptr<Impl> impl);
};

}  // namespace kolvanet
