#include "ai/whitening.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <cerrno>
#include <cstring>
#include <immintrin.h>
#include <string>

#include "base/siphash.h"
#include "platform/unix_io.h"

namespace kolvanet {

namespace {

constexpr size_t kDim = kEmbeddingDim;
constexpr size_t kGroup = 64;  // vectors that share one pass over the matrix
constexpr size_t kCols = 16;   // outputs of one register block
constexpr size_t kRows = 4;    // vectors of one register block (whiten_block4_avx2 is written for 4)

std::string system_text(int err) { return std::strerror(err); }

// Outputs i0 … i0+15 of V vectors. Each output is its own running sum over k in order, so blocking
// changes which additions run side by side, never the order of any one output's additions.
// `w` points at output i0 of input row 0; rows are `stride` floats apart.
template <size_t V>
__attribute__((always_inline)) inline void whiten_block(const float* w, size_t stride, const float* centred, float* out,
                                                        size_t i0) {
  float acc[V][kCols] = {};
  for (size_t k = 0; k < kDim; ++k) {
    const float* row = w + k * stride;
    for (size_t v = 0; v < V; ++v) {
      const float c = centred[v * kDim + k];
      for (size_t j = 0; j < kCols; ++j) acc[v][j] += c * row[j];
    }
  }
  for (size_t v = 0; v < V; ++v)
    for (size_t j = 0; j < kCols; ++j) out[v * kDim + i0 + j] = acc[v][j];
}

// The same block for four vectors with the AVX2 registers named: eight accumulators stay in registers
// (the compiler's own form of the loop spills two of them on every step).
__attribute__((target("avx2"))) void whiten_block4_avx2(const float* w, size_t stride, const float* centred, float* out,
                                                        size_t i0) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, b0 = a0, b1 = a0, c0 = a0, c1 = a0, d0 = a0, d1 = a0;
  for (size_t k = 0; k < kDim; ++k) {
    const __m256 lo = _mm256_loadu_ps(w + k * stride), hi = _mm256_loadu_ps(w + k * stride + 8);
    __m256 x = _mm256_broadcast_ss(centred + k);
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(x, lo));
    a1 = _mm256_add_ps(a1, _mm256_mul_ps(x, hi));
    x = _mm256_broadcast_ss(centred + kDim + k);
    b0 = _mm256_add_ps(b0, _mm256_mul_ps(x, lo));
    b1 = _mm256_add_ps(b1, _mm256_mul_ps(x, hi));
    x = _mm256_broadcast_ss(centred + 2 * kDim + k);
    c0 = _mm256_add_ps(c0, _mm256_mul_ps(x, lo));
    c1 = _mm256_add_ps(c1, _mm256_mul_ps(x, hi));
    x = _mm256_broadcast_ss(centred + 3 * kDim + k);
    d0 = _mm256_add_ps(d0, _mm256_mul_ps(x, lo));
    d1 = _mm256_add_ps(d1, _mm256_mul_ps(x, hi));
  }
  float* o = out + i0;
  _mm256_storeu_ps(o, a0), _mm256_storeu_ps(o + 8, a1);
  _mm256_storeu_ps(o + kDim, b0), _mm256_storeu_ps(o + kDim + 8, b1);
  _mm256_storeu_ps(o + 2 * kDim, c0), _mm256_storeu_ps(o + 2 * kDim + 8, c1);
  _mm256_storeu_ps(o + 3 * kDim, d0), _mm256_storeu_ps(o + 3 * kDim + 8, d1);
}

// Up to kGroup vectors: centred first (so `out` may be `in`), then the matrix column block by column
// block, each block (32 KiB of the matrix) serving every vector of the group. For several vectors the
// block is first copied together: its rows lie 2 KiB apart, which would map them onto a few cache
// sets and evict them between uses.
template <bool kAvx2>
__attribute__((always_inline)) inline void whiten_group(const float* matrix, const float* mean, const float* in,
                                                        float* out, size_t count, float* centred, float* packed) {
  for (size_t v = 0; v < count; ++v)
    for (size_t k = 0; k < kDim; ++k) centred[v * kDim + k] = in[v * kDim + k] - mean[k];
  for (size_t i0 = 0; i0 < kDim; i0 += kCols) {
    const float* w = matrix + i0;
    size_t stride = kDim;
    if (count >= kRows) {
      for (size_t k = 0; k < kDim; ++k) std::memcpy(packed + k * kCols, matrix + k * kDim + i0, kCols * sizeof(float));
      w = packed;
      stride = kCols;
    }
    size_t v = 0;
    for (; v + kRows <= count; v += kRows) {
      if constexpr (kAvx2) whiten_block4_avx2(w, stride, centred + v * kDim, out + v * kDim, i0);
      else whiten_block<kRows>(w, stride, centred + v * kDim, out + v * kDim, i0);
    }
    for (; v < count; ++v) whiten_block<1>(w, stride, centred + v * kDim, out + v * kDim, i0);
  }
  for (size_t v = 0; v < count; ++v) normalize_embedding(std::span<float>(out + v * kDim, kDim));
}

__attribute__((target("avx2"))) void whiten_group_avx2(const float* matrix, const float* mean, const float* in,
                                                       float* out, size_t count, float* centred, float* packed) {
  whiten_group<true>(matrix, mean, in, out, count, centred, packed);
}

void whiten_group_portable(const float* matrix, const float* mean, const float* in, float* out, size_t count,
                           float* centred, float* packed) {
  whiten_group<false>(matrix, mean, in, out, count, centred, packed);
}

const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

void whiten(const WhitenParams& params, const float* in, float* out, size_t count) {
  std::vector<float> centred(std::min(count, kGroup) * kDim), packed(kDim * kCols);
  for (size_t done = 0; done < count; done += kGroup) {
    const size_t n = std::min(kGroup, count - done);
    (kHasAvx2 ? whiten_group_avx2 : whiten_group_portable)(params.matrix.data(), params.mean.data(), in + done * kDim,
                                                           out + done * kDim, n, centred.data(), packed.data());
  }
}

}  // namespace

WhitenParams load_whiten_params(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw AiError("读取白化参数失败: " + system_text(errno));
  std::vector<char> bytes(kWhitenFileBytes);
  const ssize_t read = read_full(fd.get(), bytes.data(), bytes.size());
  if (read < 0) throw AiError("读取白化参数失败: " + system_text(errno));
  const size_t got = size_t(read);
  if (got < kWhitenFileBytes)  // the read ended at the end of the file, so `got` is its size
    throw AiError("白化参数文件太小: " + std::to_string(got) + " bytes, 期望 >= " + std::to_string(kWhitenFileBytes) +
                  " bytes");
  WhitenParams p;
  auto floats = [&](size_t offset, size_t count) {
    std::string_view view(bytes.data() + offset, count * 4);
    return *embedding_from_blob(view);
  };
  p.mean = floats(0, kDim);
  p.matrix = floats(kDim * 4, kDim * kDim);
  if (auto why = whiten_params_fault(p)) throw AiError(std::string("白化参数无效: ") + *why);
  return p;
}

std::optional<std::string> whiten_params_fault(const WhitenParams& p) {
  if (p.mean.size() != kDim || p.matrix.size() != kDim * kDim) return "not a 512 × 512 table";
  auto finite = [](const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float f) { return std::isfinite(f); });
  };
  if (!finite(p.mean) || !finite(p.matrix)) return "values that are not finite numbers";
  // Every input dimension must reach the output finitely, and some must reach it at all.
  std::vector<float> probe(kDim, 0.0f), out(kDim);
  bool any = false;
  for (size_t k = 0; k < kDim; k += 37) {
    std::fill(probe.begin(), probe.end(), 0.0f);
    probe[k] = 1.0f;
    whiten(p, probe.data(), out.data(), 1);
    double n2 = 0;
    for (float f : out) n2 += double(f) * f;
    if (!std::isfinite(n2)) return "a transform that overflows";
    any = any || n2 > 0;
  }
  if (!any) return "a transform that maps everything to zero";
  return std::nullopt;
}

std::vector<float> whiten_embedding(const WhitenParams& params, const std::vector<float>& x) {
  std::vector<float> out(kDim, 0.0f);
  if (x.size() < kDim || params.mean.size() != kDim || params.matrix.size() != kDim * kDim) return out;
  whiten(params, x.data(), out.data(), 1);
  return out;
}

void whiten_embeddings(const WhitenParams& params, const float* in, float* out, size_t count) {
  if (params.mean.size() != kDim || params.matrix.size() != kDim * kDim) {
    std::fill(out, out + count * kDim, 0.0f);
    return;
  }
  whiten(params, in, out, count);
}

uint64_t whiten_params_digest(const WhitenParams& params) {
  const uint64_t mean = siphash13(params.mean.data(), params.mean.size() * sizeof(float));
  return siphash13(params.matrix.data(), params.matrix.size() * sizeof(float), mean, params.matrix.size());
}

}  // namespace kolvanet
