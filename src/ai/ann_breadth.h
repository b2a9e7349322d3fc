#pragma once
// The search breadth a graph needs, measured on samples of its own: the nearest k by a scan of the
// graph's own vectors, and the smallest factor on the breadth at which the graph's re-ranked
// candidates hold them (ann_breadth_scale, ann_index.h). Templates over how the graph is reached, so
// that a graph taking inserts can be read under its lock in short pieces.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "ai/ann_index.h"
#include "ai/hnsw_graph.h"
#include "base/parallel.h"

namespace kolvanet::detail {

// Graph candidates re-ranked by the exact vectors for an answer of k: the graph's nearest by its
// rounded vectors hold the exact nearest k among their first 2k (+ 40 for small k) well past the
// recall the answers keep (bench_ai, bench_ann).
inline size_t rerank_candidates(size_t k) { return std::max(2 * k, k + 40); }

// The k entries of `n` with the smallest distance(i), nearest first (ties by position), on `threads`.
template <typename Distance>
inline std::vector<std::pair<float, uint32_t>> nearest_by(size_t n, size_t k, unsigned threads, Distance distance) {
  using Near = std::pair<float, uint32_t>;
  k = std::min(k, n);
  if (k == 0) return {};
  constexpr size_t kChunk = 1024;
  const size_t chunks = (n + kChunk - 1) / kChunk;
  const unsigned workers = n >= 16 * kChunk ? std::max(1u, threads) : 1u;
  std::vector<std::vector<Near>> heaps(std::min<size_t>(workers, chunks));
  parallel_for(chunks, unsigned(heaps.size()), [&](size_t c, unsigned w) {
    auto& heap = heaps[w];
    const size_t end = std::min(n, (c + 1) * kChunk);
    for (size_t i = c * kChunk; i < end; ++i) {
      const Near item{distance(i), uint32_t(i)};
      if (heap.size() < k) {
        heap.push_back(item);
        std::push_heap(heap.begin(), heap.end());
      } else if (item < heap.front()) {
        std::pop_heap(heap.begin(), heap.end());
        heap.back() = item;
        std::push_heap(heap.begin(), heap.end());
      }
    }
  });
  std::vector<Near> all;
  for (auto& h : heaps) all.insert(all.end(), h.begin(), h.end());
  std::sort(all.begin(), all.end());
  all.resize(std::min(k, all.size()));
  return all;
}


// ann_breadth_scale over the first n entries of a graph that `with_graph(f)` hands to f under its lock
// (the graph may grow between calls; entries past n only compete with the nearest, so the measure
// errs on the wide side).
template <typename WithGraph>
size_t measure_breadth_scale(size_t n, WithGraph with_graph, const AnnBreadth& base, size_t scan_per_candidate,
                             unsigned threads) {
  // Queries: entries spread evenly over the graph (as "similar pictures" asks) and, as many, points
  // the graph does not hold, placed as a new picture falls among the entries: as far from an entry
  // as that entry is from its nearest other, in a fresh random direction. (Entries alone promise too
  // much: their own links lead to their nearest. So does a point around the mean of an entry's
  // nearest: it sits close to all of them at once, and widely spread graphs measured that way fell
  // one doubling short for new points.)
  constexpr size_t kSamples = 32;
  constexpr double kWanted = 0.99;     // above the 0.98 the answers keep, for the sample's own spread
  constexpr size_t kMostScale = 1024;  // a bound for graphs whose answers never agree (ties)
  const auto scans = [&](size_t scale) { return n <= scan_per_candidate * base.ef * scale; };
  if (n == 0 || base.k == 0 || scans(1)) return 1;
  const size_t wanted = size_t(std::ceil(kWanted * double(kSamples * std::min(base.k, n))));
  std::vector<GraphVector> queries(kSamples);
  std::vector<std::vector<uint32_t>> truth(kSamples);
  std::mt19937 rng(1);
  std::normal_distribution<float> gauss;
  for (size_t q = 0; q < kSamples; ++q) with_graph([&](const HnswGraph& graph) {
    const auto nearest = [&](const GraphVector& v, size_t k) {
      return nearest_by(n, k, threads, [&](size_t i) { return graph_distance(&v, graph.stored_at(i)); });
    };
    GraphVector entry;
    std::memcpy(&entry, graph.stored_at((2 * q + 1) * n / (2 * kSamples)), sizeof entry);
    const auto ask = [&](const GraphVector& v) {
      queries[q] = v;
      for (const auto& [distance, id] : nearest(v, base.k)) truth[q].push_back(id);
    };
    if (q % 2 == 0) return ask(entry);
    constexpr size_t kAround = 8;  // copies of the entry skipped on the way to its nearest other
    double cosine = 1;             // of the entry to its nearest other entry
    for (const auto& [distance, id] : nearest(entry, kAround + 1)) {
      if (std::memcmp(graph.stored_at(id), &entry, sizeof entry) == 0) continue;  // the entry (or its copies)
      cosine = std::clamp(1.0 - double(distance), -1.0, 1.0);
      break;
    }
    float e[kEmbeddingDim], g[kEmbeddingDim];
    double e2 = 0;
    for (size_t i = 0; i < kEmbeddingDim; ++i) {
      e[i] = float(entry.codes[i]) * entry.inverse_length;
      e2 += double(e[i]) * e[i];
    }
    if (!(e2 > 0)) return ask(entry);  // an entry without direction: asked as it is
    double along = 0, g2 = 0;
    for (size_t i = 0; i < kEmbeddingDim; ++i) {
      e[i] = float(e[i] / std::sqrt(e2));
      g[i] = gauss(rng);
      along += double(e[i]) * g[i];
    }
    for (size_t i = 0; i < kEmbeddingDim; ++i) g2 += (g[i] - along * e[i]) * (g[i] - along * e[i]);
    const double across = std::sqrt(std::max(0.0, 1.0 - cosine * cosine)) / std::sqrt(std::max(g2, 1e-30));
    for (size_t i = 0; i < kEmbeddingDim; ++i) e[i] = float(cosine * e[i] + across * (g[i] - along * e[i]));
    ask(make_graph_vector(e));
  });
  size_t scale = 1;
  for (; scale < kMostScale && !scans(scale); scale *= 2) {
    std::atomic<size_t> found{0};
    with_graph([&](const HnswGraph& graph) {
      parallel_for(kSamples, threads, [&](size_t q, unsigned) {
        const size_t r = rerank_candidates(base.k);
        std::vector<uint32_t> near;
        for (const auto& [distance, id] : graph.knn(queries[q], r, std::max(base.ef * scale, r))) near.push_back(id);
        std::sort(near.begin(), near.end());
        size_t hits = 0;
        for (uint32_t id : truth[q]) hits += std::binary_search(near.begin(), near.end(), id);
        found += hits;
      });
    });
    if (found >= wanted) break;
  }
  return scale;
}

}  // namespace kolvanet::detail
