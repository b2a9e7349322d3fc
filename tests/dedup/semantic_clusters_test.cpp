#include "dedup/semantic_clusters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace kolvanet {
namespace {

using Vectors = std::vector<std::vector<float>>;

std::vector<float> unit(std::vector<double> v) {
  double n = 0;
  for (double x : v) n += x * x;
  std::vector<float> out;
  for (double x : v) out.push_back(float(x / std::sqrt(n)));
  return out;
}

void expect_same(const SemanticClustering& a, const SemanticClustering& b) {
  EXPECT_EQ(a.clusters, b.clusters);
  EXPECT_EQ(a.comparisons, b.comparisons);
}

TEST(SemanticSimilarity, InOrderClampedOverTheShorterLength) {
  const std::vector<float> a = {0.6f, 0.8f, 5.0f}, b = {0.6f, 0.8f};
  EXPECT_FLOAT_EQ(semantic_similarity(a, b), 1.0f);  // the third value is beyond b
  EXPECT_EQ(semantic_similarity(std::vector<float>{-1.0f}, std::vector<float>{1.0f}), 0.0f);
  EXPECT_EQ(semantic_similarity(std::vector<float>{2.0f}, std::vector<float>{2.0f}), 1.0f);
  EXPECT_EQ(semantic_similarity({}, a), 0.0f);
  // In index order: 1e8 + 1 − 1e8 is 0 in floats, not 1.
  EXPECT_EQ(semantic_similarity(std::vector<float>{1e8f, 1.0f, -1e8f}, std::vector<float>{1.0f, 1.0f, 1.0f}), 0.0f);
}

// A, B, C with similarities A–B 0.9, A–C 0.85, B–C 0.7: B joins A first, C fails against B and leads
// alone later.
TEST(SemanticClusters, CloseToTheLeaderIsNotEnough) {
  const double y = (0.7 - 0.9 * 0.85) / std::sqrt(1 - 0.81);
  const auto a = unit({1, 0, 0});
  const auto b = unit({0.9, std::sqrt(1 - 0.81), 0});
  const auto c = unit({0.85, y, std::sqrt(1 - 0.85 * 0.85 - y * y)});
  ASSERT_NEAR(semantic_similarity(b, c), 0.7, 1e-5);
  for (const Vectors& v : {Vectors{a, b, c}, Vectors{a, c, b}}) {
    const auto r = cluster_semantic(v, 2);
    ASSERT_EQ(r.clusters.size(), 1u);
    EXPECT_EQ(r.clusters[0], (std::vector<size_t>{0, v[1] == b ? 1u : 2u}));
    EXPECT_EQ(r.comparisons, 2u + 0u);  // A against two; C leads with nothing after it
    expect_same(r, cluster_semantic_reference(v));
  }
}

TEST(SemanticClusters, ThirtyNearCopiesMakeTwentyAndTen) {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 0.001);
  Vectors v;
  for (int i = 0; i < 30; ++i) {
    std::vector<double> x(512, 0.05);
    for (auto& e : x) e += noise(rng);
    v.push_back(unit(x));
  }
  std::vector<size_t> leaders;
  const auto r = cluster_semantic(v, 3, [&](size_t p) { leaders.push_back(p); });
  ASSERT_EQ(r.clusters.size(), 2u);
  EXPECT_EQ(r.clusters[0].size(), 20u);
  EXPECT_EQ(r.clusters[1].size(), 10u);
  EXPECT_EQ(r.clusters[0][0], 0u);
  EXPECT_EQ(leaders, std::vector<size_t>{0});
  expect_same(r, cluster_semantic_reference(v));
}

// Pairs whose similarity lies within a few float roundings of 0.8, vectors of other lengths, and values
// that are not finite: the fast clustering, with either kernel, must equal comparing every pair in order.
TEST(SemanticClusters, EqualsTheInOrderReference) {
  for (unsigned seed : {1u, 2u, 3u}) {
    use_portable_semantic_kernel(seed == 3);
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0, 1);
    auto random_unit = [&](size_t dim) {
      std::vector<double> x(dim);
      for (auto& e : x) e = g(rng);
      return x;
    };
    Vectors v;
    while (v.size() < 900) {
      const size_t kind = v.size() % 9;
      const auto x = random_unit(512);
      if (kind < 3) {
        // A family at similarity 0.8 to its first member, and close to one another by chance.
        auto w = random_unit(512);
        double xw = 0, xx = 0;
        for (size_t i = 0; i < 512; ++i) xw += x[i] * w[i], xx += x[i] * x[i];
        for (size_t i = 0; i < 512; ++i) w[i] -= xw / xx * x[i];
        const auto ux = unit(x);
        const auto uw = unit(w);
        v.push_back(ux);
        for (int k = 0; k < 4; ++k) {
          const double c = 0.8 + (k - 1.5) * 2e-7;
          std::vector<double> y(512);
          for (size_t i = 0; i < 512; ++i) y[i] = c * ux[i] + std::sqrt(1 - c * c) * uw[i];
          v.push_back(unit(y));
        }
      } else if (kind == 3) {
        v.push_back(unit(random_unit(256)));
      } else if (kind == 4) {
        v.push_back({});
      } else if (kind == 5 && v.size() % 5 == 0) {
        auto bad = unit(x);
        bad[v.size() % 512] = (v.size() % 2) ? std::numeric_limits<float>::infinity() : std::nanf("");
        v.push_back(bad);
      } else {
        v.push_back(unit(x));
      }
    }
    std::shuffle(v.begin(), v.end(), rng);
    std::vector<size_t> fast_leaders, reference_leaders;
    const auto fast = cluster_semantic(v, 4, [&](size_t p) { fast_leaders.push_back(p); });
    const auto reference = cluster_semantic_reference(v, [&](size_t p) { reference_leaders.push_back(p); });
    EXPECT_GT(reference.clusters.size(), 10u) << seed;
    expect_same(fast, reference);
    EXPECT_EQ(fast_leaders, reference_leaders);
  }
  use_portable_semantic_kernel(false);
}

TEST(SemanticClusters, NothingToCompare) {
  EXPECT_TRUE(cluster_semantic({}, 2).clusters.empty());
  const auto r = cluster_semantic({{}, {}, {}}, 2);
  EXPECT_TRUE(r.clusters.empty());
  EXPECT_EQ(r.comparisons, 3u);
}

}  // namespace
}  // namespace kolvanet
