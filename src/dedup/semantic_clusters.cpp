#include "dedup/semantic_clusters.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "base/parallel.h"

namespace kolvanet {

namespace {

// ---- The exact similarity ----

// In index order, one rounding per product and one per addition. This function is compiled for the
// base instruction set, so no fused multiply-add can change its roundings.
float dot_in_order(const float* a, const float* b, size_t k) {
  float s = 0.0f;
  for (size_t i = 0; i < k; ++i) s += a[i] * b[i];
  return s;
}

float clamp_similarity(float s) {
  if (s < 0.0f) return 0.0f;
  if (s > 1.0f) return 1.0f;
  return s;  // NaN stays NaN and is close to nothing
}

bool is_close(float similarity) { return similarity >= kSemanticThreshold; }

// ---- The prefilter ----
//
// The embeddings are reflected so that their mean direction becomes the first axis (most of what
// pictures share lies there), then each pair's dot product is summed 32 values at a time. After a step
// the pair is dropped when even the largest value the rest could add, the product of the two remaining
// norms (Cauchy-Schwarz), cannot lift it to the threshold. A pair that survives the last step is
// recomputed exactly in index order on the original values. The test is made after the last step and
// after the steps where it has been seen to drop pairs (every step at first, then only those where at
// least 1 in 100 tiles closed); skipping a test only costs time.
//
// Rounding: the exact in-order sum lies within gamma·|a|·|b| of the real dot product (gamma =
// d·u/(1 − d·u), u = 2^-24, d values), the reflection moves it by at most a few u·|a|·|b|, each
// partial sum of the prefilter is within gamma·|a|·|b| of its real value, and the test itself, in
// floats with the norms rounded up, errs by a few u·|a|·|b| and a few u of the threshold. A pair is
// dropped only when it stays below the threshold by more than (2.5 gamma + 8u)·|a|·|b| + 2^-20, so no
// pair whose in-order sum reaches the threshold is ever dropped.

constexpr size_t kStep = 32;  // values summed between two tests of a pair

float round_up(double x) {
  const float f = float(x);
  return double(f) < x ? std::nextafter(f, std::numeric_limits<float>::infinity()) : f;
}

// Every embedding reflected and padded with zeros to `dim` values (a multiple of 8); rows padded to a
// multiple of 4. Zero padding makes the padded dot product the dot product over the shorter length,
// and the reflection keeps every dot product.
struct Packed {
  size_t n = 0, rows = 0, dim = 0, steps = 0;
  std::vector<float> values;
  // suffix[s * rows + i]: the norm of row i's values after step s (0 after the last step), rounded up.
  std::vector<float> suffix;
  // slack[i] · slack[j] is the rounding allowance of the pair (i, j); infinite for an embedding whose
  // values are not finite or too large for the bound, whose pairs are always checked exactly.
  std::vector<float> slack;
  const float* row(size_t i) const { return values.data() + i * dim; }
};

Packed pack(const std::vector<std::vector<float>>& e, unsigned threads) {
  Packed p;
  p.n = e.size();
  size_t longest = 0;
  for (const auto& v : e) longest = std::max(longest, v.size());
  p.dim = (longest + 7) / 8 * 8;
  p.steps = std::max<size_t>(1, (p.dim + kStep - 1) / kStep);
  p.rows = (p.n + 3) / 4 * 4;
  p.values.assign(p.rows * p.dim, 0.0f);
  p.suffix.assign(p.rows * p.steps, 0.0f);
  p.slack.assign(p.rows, 0.0f);
  const double u = std::ldexp(1.0, -24);
  const double gamma = double(p.dim) * u / (1.0 - double(p.dim) * u);
  const double c = std::sqrt(2.5 * gamma + 8 * u);

  std::vector<double> norms(p.n);
  for (size_t i = 0; i < p.n; ++i) {
    double norm2 = 0;
    for (float x : e[i]) norm2 += double(x) * double(x);
    norms[i] = std::sqrt(norm2);
    const bool regular = std::isfinite(norms[i]) && norms[i] < 1e15;
    p.slack[i] = regular ? round_up(c * norms[i] + 1e-18) : std::numeric_limits<float>::infinity();
  }
  // The Householder reflection H = I − 2vvᵀ/(vᵀv) that takes the mean direction to the first axis; it
  // is orthogonal for any v, so dot products stay as they are.
  std::vector<double> v(p.dim, 0.0);
  for (size_t i = 0; i < p.n; ++i)
    if (std::isfinite(p.slack[i]) && norms[i] > 0)
      for (size_t k = 0; k < e[i].size(); ++k) v[k] += double(e[i][k]) / norms[i];
  double mean_norm = 0;
  for (double x : v) mean_norm += x * x;
  mean_norm = std::sqrt(mean_norm);
  double vv = 0;
  if (p.dim > 0 && mean_norm > 0) {
    for (double& x : v) x /= mean_norm;
    v[0] -= 1.0;
    for (double x : v) vv += x * x;
  }
  const bool reflect = vv > 1e-12;
  parallel_for(p.n, std::max(1u, threads), [&](size_t i, unsigned) {
    float* out = p.values.data() + i * p.dim;
    std::copy(e[i].begin(), e[i].end(), out);
    if (reflect) {
      double va = 0;
      for (size_t k = 0; k < e[i].size(); ++k) va += v[k] * double(e[i][k]);
      const double t = 2 * va / vv;
      for (size_t k = 0; k < p.dim; ++k) out[k] = float((k < e[i].size() ? double(e[i][k]) : 0.0) - t * v[k]);
    }
    double tail = 0;
    for (size_t s = p.steps; s-- > 0;) {
      p.suffix[s * p.rows + i] = round_up(std::sqrt(tail));
      for (size_t k = s * kStep; k < std::min(p.dim, (s + 1) * kStep); ++k) tail += double(out[k]) * double(out[k]);
    }
  }, 256);
  return p;
}

// One tile: 3 leaders against the 4 columns from `col` on. Its pairs are the bits r·4 + j.
struct Tile {
  const Packed* packed;
  size_t leader[3];  // a valid row for every r (a repeated one where the tile has fewer leaders)
  size_t col;
  float base;  // the threshold less the part of the allowance that does not scale with the norms
  const char* test_after;  // per step: test after it (the last step is always tested)
  uint64_t* closed_after;  // per step: tiles whose last pair was dropped after it
};

// Sums the tile's 12 dot products step by step and closes the open pairs that cannot reach the
// threshold; answers the pairs still open after the last step.
uint32_t tile_generic(const float* l, size_t l_stride, const Tile& t, uint32_t open) {
  const Packed& p = *t.packed;
  const float* c = p.row(t.col);
  float acc[12][8] = {};
  float floor[12];
  for (int b = 0; b < 12; ++b) floor[b] = t.base - p.slack[t.leader[b / 4]] * p.slack[t.col + size_t(b % 4)];
  size_t k = 0;
  for (size_t s = 0; s < p.steps; ++s) {
    const size_t end = std::min(p.dim, (s + 1) * kStep);
    for (; k < end; k += 8)
      for (int r = 0; r < 3; ++r)
        for (int j = 0; j < 4; ++j)
          for (int q = 0; q < 8; ++q)
            acc[r * 4 + j][q] += l[size_t(r) * l_stride + k + size_t(q)] * c[size_t(j) * p.dim + k + size_t(q)];
    if (!t.test_after[s] && s + 1 < p.steps) continue;
    const float* sx = p.suffix.data() + s * p.rows;
    for (int b = 0; b < 12; ++b) {
      float sum = 0;
      for (float x : acc[b]) sum += x;
      if (sum + sx[t.leader[b / 4]] * sx[t.col + size_t(b % 4)] < floor[b]) open &= ~(uint32_t(1) << b);
    }
    if (!open) {
      ++t.closed_after[s];
      return 0;
    }
  }
  return open;
}

__attribute__((target("avx2,fma"))) inline __m128 sum4(__m256 a, __m256 b, __m256 c, __m256 d) {
  const __m256 ab = _mm256_hadd_ps(a, b);
  const __m256 cd = _mm256_hadd_ps(c, d);
  const __m256 abcd = _mm256_hadd_ps(ab, cd);
  return _mm_add_ps(_mm256_castps256_ps128(abcd), _mm256_extractf128_ps(abcd, 1));
}

// Leader 0's value in lanes 0–3, leader 1's in lanes 4–7.
__attribute__((target("avx2,fma"))) inline __m256 two_leaders(const float* v, const Tile& t) {
  return _mm256_set_m128(_mm_set1_ps(v[t.leader[1]]), _mm_set1_ps(v[t.leader[0]]));
}

__attribute__((target("avx2,fma"))) uint32_t tile_avx2(const float* l, size_t l_stride, const Tile& t, uint32_t open) {
  const Packed& p = *t.packed;
  const size_t dim = p.dim;
  const float* l0 = l;
  const float* l1 = l + l_stride;
  const float* l2 = l + 2 * l_stride;
  const float* c0 = p.row(t.col);
  const float* c1 = c0 + dim;
  const float* c2 = c0 + 2 * dim;
  const float* c3 = c0 + 3 * dim;
  // Lanes 0–3: leader 0 against the 4 columns, 4–7: leader 1; the second vector: leader 2.
  const __m128 slack_c = _mm_loadu_ps(p.slack.data() + t.col);
  const __m256 floor01 = _mm256_fnmadd_ps(two_leaders(p.slack.data(), t), _mm256_set_m128(slack_c, slack_c),
                                          _mm256_set1_ps(t.base));
  const __m128 floor2 = _mm_fnmadd_ps(_mm_set1_ps(p.slack[t.leader[2]]), slack_c, _mm_set1_ps(t.base));

  __m256 a00 = _mm256_setzero_ps(), a01 = a00, a02 = a00, a03 = a00;
  __m256 a10 = a00, a11 = a00, a12 = a00, a13 = a00;
  __m256 a20 = a00, a21 = a00, a22 = a00, a23 = a00;
  size_t k = 0;
  for (size_t s = 0; s < p.steps; ++s) {
    const size_t end = std::min(dim, (s + 1) * kStep);
    for (; k < end; k += 8) {
      const __m256 r0 = _mm256_loadu_ps(l0 + k), r1 = _mm256_loadu_ps(l1 + k), r2 = _mm256_loadu_ps(l2 + k);
      __m256 v = _mm256_loadu_ps(c0 + k);
      a00 = _mm256_fmadd_ps(r0, v, a00), a10 = _mm256_fmadd_ps(r1, v, a10), a20 = _mm256_fmadd_ps(r2, v, a20);
      v = _mm256_loadu_ps(c1 + k);
      a01 = _mm256_fmadd_ps(r0, v, a01), a11 = _mm256_fmadd_ps(r1, v, a11), a21 = _mm256_fmadd_ps(r2, v, a21);
      v = _mm256_loadu_ps(c2 + k);
      a02 = _mm256_fmadd_ps(r0, v, a02), a12 = _mm256_fmadd_ps(r1, v, a12), a22 = _mm256_fmadd_ps(r2, v, a22);
      v = _mm256_loadu_ps(c3 + k);
      a03 = _mm256_fmadd_ps(r0, v, a03), a13 = _mm256_fmadd_ps(r1, v, a13), a23 = _mm256_fmadd_ps(r2, v, a23);
    }
    if (!t.test_after[s] && s + 1 < p.steps) continue;
    const __m256 sums01 = _mm256_set_m128(sum4(a10, a11, a12, a13), sum4(a00, a01, a02, a03));
    const __m128 sums2 = sum4(a20, a21, a22, a23);
    const float* sx = p.suffix.data() + s * p.rows;
    const __m128 suffix_c = _mm_loadu_ps(sx + t.col);
    const __m256 bound01 = _mm256_fmadd_ps(two_leaders(sx, t), _mm256_set_m128(suffix_c, suffix_c), sums01);
    const __m128 bound2 = _mm_fmadd_ps(_mm_set1_ps(sx[t.leader[2]]), suffix_c, sums2);
    // Ordered comparisons: a bound that is not a number keeps its pair open.
    const uint32_t low = uint32_t(_mm256_movemask_ps(_mm256_cmp_ps(bound01, floor01, _CMP_LT_OQ))) |
                         uint32_t(_mm_movemask_ps(_mm_cmp_ps(bound2, floor2, _CMP_LT_OQ))) << 8;
    open &= ~low;
    if (!open) {
      ++t.closed_after[s];
      return 0;
    }
  }
  return open;
}

using TileFn = uint32_t (*)(const float*, size_t, const Tile&, uint32_t);

std::atomic<bool> g_portable_only{false};

TileFn choose_tile() {
  if (g_portable_only) return tile_generic;
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return tile_avx2;
  return tile_generic;
}

// A pair that passed the exact test: leader row r of the block, column j, and its similarity.
struct Close {
  uint32_t row;
  uint32_t col;
  float similarity;
};

// Counts clustered positions, for the number of unclustered items after a leader.
class Fenwick {
 public:
  explicit Fenwick(size_t n) : t_(n + 1, 0) {}
  void add(size_t i) {
    for (++i; i < t_.size(); i += i & (~i + 1)) ++t_[i];
  }
  // Marked positions in [0, i).
  uint64_t prefix(size_t i) const {
    uint64_t s = 0;
    for (; i > 0; i -= i & (~i + 1)) s += t_[i];
    return s;
  }

 private:
  std::vector<uint64_t> t_;
};

// The cluster of one leader from its close later items, as the clustering rule says; `sim(a, b)` gives
// the similarity of two items.
template <typename Sim>
std::vector<size_t> build_cluster(size_t leader, std::vector<std::pair<size_t, float>>& candidates, Sim&& sim) {
  std::sort(candidates.begin(), candidates.end(), [](const auto& x, const auto& y) {
    return x.second != y.second ? x.second > y.second : x.first < y.first;
  });
  std::vector<size_t> cluster{leader};
  for (const auto& [item, s] : candidates) {
    if (cluster.size() >= kSemanticMaxCluster) break;
    bool fits = true;
    for (size_t m = 1; m < cluster.size() && fits; ++m) fits = is_close(sim(item, cluster[m]));
    if (fits) cluster.push_back(item);
  }
  return cluster;
}

}  // namespace

void use_portable_semantic_kernel(bool portable) { g_portable_only = portable; }

float semantic_similarity(std::span<const float> a, std::span<const float> b) {
  return clamp_similarity(dot_in_order(a.data(), b.data(), std::min(a.size(), b.size())));
}

SemanticClustering cluster_semantic_reference(const std::vector<std::vector<float>>& e,
                                              const std::function<void(size_t)>& on_leader) {
  SemanticClustering result;
  std::vector<char> grouped(e.size(), 0);
  auto sim = [&](size_t a, size_t b) { return semantic_similarity(e[a], e[b]); };
  for (size_t p = 0; p < e.size(); ++p) {
    if (grouped[p]) continue;
    if (p % 100 == 0 && on_leader) on_leader(p);
    std::vector<std::pair<size_t, float>> candidates;
    for (size_t c = p + 1; c < e.size(); ++c) {
      if (grouped[c]) continue;
      ++result.comparisons;
      const float s = sim(p, c);
      if (is_close(s)) candidates.emplace_back(c, s);
    }
    std::vector<size_t> cluster = build_cluster(p, candidates, sim);
    if (cluster.size() < 2) continue;
    for (size_t m : cluster) grouped[m] = 1;
    result.clusters.push_back(std::move(cluster));
  }
  return result;
}

SemanticClustering cluster_semantic(const std::vector<std::vector<float>>& e, unsigned threads,
                                    const std::function<void(size_t)>& on_leader) {
  SemanticClustering result;
  const size_t n = e.size();
  if (n == 0) return result;
  const TileFn tile = choose_tile();
  const unsigned workers = std::max(1u, threads);
  const Packed packed = pack(e, workers);
  const size_t dim = packed.dim;
  const float base = kSemanticThreshold - std::ldexp(1.0f, -20);
  auto sim = [&](size_t a, size_t b) { return semantic_similarity(e[a], e[b]); };

  std::vector<char> grouped(n, 0);
  Fenwick grouped_count(n);
  constexpr size_t kColumnChunk = 256;  // columns per task: 512 KiB of 512-value embeddings
  constexpr size_t kMinBlock = 9, kMaxBlock = 510;
  size_t block = 48;  // leaders per pass; adapted to how many close pairs a pass finds
  std::vector<float> leaders;
  std::vector<std::vector<Close>> found(workers);
  // Where the test is made, settled from the first 4,096 tiles or more.
  std::vector<char> test_after(packed.steps, 1);
  std::vector<std::vector<uint64_t>> closed_after(workers, std::vector<uint64_t>(packed.steps, 0));
  std::vector<uint64_t> tiles(workers, 0);
  bool schedule_settled = false;

  size_t pos = 0;
  while (pos < n) {
    // The next leaders: positions not yet clustered, in order.
    std::vector<size_t> rows;
    size_t next = pos;
    while (next < n && rows.size() < block) {
      if (!grouped[next]) rows.push_back(next);
      ++next;
    }
    pos = next;
    if (rows.empty()) break;
    const size_t row_groups = (rows.size() + 2) / 3;
    leaders.assign(row_groups * 3 * std::max<size_t>(dim, 1), 0.0f);
    for (size_t r = 0; r < rows.size(); ++r)
      std::copy_n(packed.row(rows[r]), dim, leaders.begin() + ptrdiff_t(r * dim));

    // Every leader against every later column, in parallel over column chunks.
    const size_t first_col = (rows.front() + 1) / 4 * 4;
    const size_t chunks = (packed.rows - first_col + kColumnChunk - 1) / kColumnChunk;
    for (auto& f : found) f.clear();
    if (dim > 0 && first_col < packed.rows) {
      parallel_for(chunks, workers, [&](size_t chunk, unsigned worker) {
        const size_t c_begin = first_col + chunk * kColumnChunk;
        const size_t c_end = std::min(packed.rows, c_begin + kColumnChunk);
        std::vector<Close>& out = found[worker];
        Tile t{&packed, {}, 0, base, test_after.data(), closed_after[worker].data()};
        for (size_t c = c_begin; c < c_end; c += 4) {
          t.col = c;
          uint32_t columns = 0;  // the tile's columns that exist and are not clustered yet
          for (size_t j = 0; j < 4; ++j)
            if (c + j < n && !grouped[c + j]) columns |= uint32_t(1) << j;
          if (!columns) continue;
          for (size_t g = 0; g < row_groups; ++g) {
            uint32_t open = 0;
            for (size_t r = 0; r < 3; ++r) {
              const size_t at = std::min(g * 3 + r, rows.size() - 1);
              t.leader[r] = rows[at];
              if (g * 3 + r >= rows.size()) continue;
              // Only the columns after the leader.
              const size_t leader = rows[at];
              const uint32_t later = leader < c ? 0xF : leader >= c + 3 ? 0 : (0xFu << (leader - c + 1)) & 0xF;
              open |= (columns & later) << (r * 4);
            }
            if (!open) continue;
            ++tiles[worker];
            open = tile(leaders.data() + g * 3 * dim, dim, t, open);
            for (uint32_t b = 0; b < 12; ++b) {
              if (!(open >> b & 1)) continue;
              const size_t r = g * 3 + b / 4, col = c + b % 4;
              const float s = sim(rows[r], col);
              if (is_close(s)) out.push_back(Close{uint32_t(r), uint32_t(col), s});
            }
          }
        }
      });
    }

    if (!schedule_settled) {
      uint64_t total = 0;
      for (uint64_t x : tiles) total += x;
      if (total >= 4096) {
        for (size_t s = 0; s + 1 < packed.steps; ++s) {
          uint64_t closed = 0;
          for (const auto& w : closed_after) closed += w[s];
          test_after[s] = closed * 100 >= total;
        }
        schedule_settled = true;
      }
    }

    // The close pairs by leader.
    std::vector<std::vector<std::pair<size_t, float>>> by_leader(rows.size());
    size_t total_found = 0;
    for (const auto& f : found) {
      total_found += f.size();
      for (const Close& c : f) by_leader[c.row].emplace_back(c.col, c.similarity);
    }

    // The clusters, leader by leader in order.
    for (size_t r = 0; r < rows.size(); ++r) {
      const size_t leader = rows[r];
      if (grouped[leader]) continue;
      if (leader % 100 == 0 && on_leader) on_leader(leader);
      result.comparisons += (n - 1 - leader) - (grouped_count.prefix(n) - grouped_count.prefix(leader + 1));
      auto& candidates = by_leader[r];
      std::erase_if(candidates, [&](const auto& c) { return grouped[c.first] != 0; });
      std::vector<size_t> cluster = build_cluster(leader, candidates, sim);
      if (cluster.size() < 2) continue;
      for (size_t m : cluster) {
        grouped[m] = 1;
        grouped_count.add(m);
      }
      result.clusters.push_back(std::move(cluster));
    }

    // Fewer leaders per pass when close pairs abound (their lists are held for a pass), more when rare.
    if (total_found > (4u << 20)) block = std::max(kMinBlock, block / 2);
    else if (total_found < (1u << 20)) block = std::min(kMaxBlock, block * 2);
  }
  return result;
}

}  // namespace kolvanet
