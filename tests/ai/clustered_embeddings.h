#pragma once
// Unit vectors shaped like picture embeddings rather than noise, for the index tests and benchmarks:
// a direction they all share, clusters and sub-clusters of uneven size, variation in a few dozen
// directions and a little everywhere. Seeded, so every run sees the same vectors.
#include <algorithm>
#include <random>
#include <span>
#include <vector>

#include "ai/embedding.h"

namespace kolvanet::test {

// A random unit vector of kEmbeddingDim values, drawn from `g` (shared with the caller's other draws,
// so a seed gives the same vectors as before).
inline std::vector<float> random_direction(std::mt19937& rng, std::normal_distribution<float>& g) {
  std::vector<float> v(kEmbeddingDim);
  for (auto& f : v) f = g(rng);
  normalize_embedding(v);
  return v;
}

// n vectors of kEmbeddingDim values, one after another.
inline std::vector<float> clustered_embeddings(size_t n, size_t clusters, uint32_t seed) {
  constexpr size_t D = kEmbeddingDim;
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  auto direction = [&] { return random_direction(rng, g); };
  const auto common = direction();
  std::vector<std::vector<float>> centres, subs, basis;
  for (size_t c = 0; c < clusters; ++c) centres.push_back(direction());
  for (size_t c = 0; c < clusters * 8; ++c) subs.push_back(direction());
  for (size_t b = 0; b < 48; ++b) basis.push_back(direction());
  std::vector<float> out(n * D);
  for (size_t r = 0; r < n; ++r) {
    float* v = out.data() + r * D;
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    const size_t c = std::min(clusters - 1, size_t(double(clusters) * u * u));  // popular clusters first
    const size_t s = c * 8 + rng() % 8;
    for (size_t i = 0; i < D; ++i) v[i] = common[i] + 0.8f * centres[c][i] + 0.5f * subs[s][i];
    for (const auto& b : basis) {
      const float w = 0.12f * g(rng);
      for (size_t i = 0; i < D; ++i) v[i] += w * b[i];
    }
    for (size_t i = 0; i < D; ++i) v[i] += 0.015f * g(rng);
    normalize_embedding(std::span<float>(v, D));
  }
  return out;
}

}  // namespace kolvanet::test
