#pragma once
// Seeded embeddings for the picture-search benchmarks.
#include <algorithm>
#include <cmath>
#include <random>
#include <span>
#include <vector>

#include "../tests/ai/clustered_embeddings.h"
#include "ai/embedding.h"

namespace kolvanet::bench {

// Picture embeddings as bench_ai stores them: a shared direction, 300 clusters of uneven size, and
// wide spread within each (a picture's nearest is hardly nearer than the rest of its cluster), n
// vectors of kEmbeddingDim values one after another.
inline std::vector<float> spread_embeddings(size_t n, uint32_t seed) {
  constexpr size_t D = kEmbeddingDim;
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  auto direction = [&] { return test::random_direction(rng, g); };
  const auto common = direction();
  std::vector<std::vector<float>> centres(300);
  for (auto& c : centres) c = direction();
  std::vector<float> out(n * D);
  for (size_t r = 0; r < n; ++r) {
    float* v = out.data() + r * D;
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    const auto& c = centres[std::min(centres.size() - 1, size_t(double(centres.size()) * u * u))];
    for (size_t i = 0; i < D; ++i) v[i] = common[i] + 0.9f * c[i] + 0.35f * g(rng) / std::sqrt(float(D)) * 8.f;
    normalize_embedding(std::span<float>(v, D));
  }
  return out;
}

}  // namespace kolvanet::bench
