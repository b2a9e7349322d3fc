/*
 * Turns embedding vectors into little-endian float blobs and back, scales them to unit length, and
 * measures cosine distance between them. The distance takes squared lengths from the caller, so
 * one pass over the pair yields only the dot product, computed by an AVX2 or a portable loop
 * chosen once at start-up. The pending count at the end is separate overflow-proof arithmetic.
 */
#include "ai/embedding.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <limits>

namespace kolvanet {

namespace {

float load_le(const char* p) {
  uint32_t u;
  std::memcpy(&u, p, 4);
  if constexpr (std::endian::native == std::endian::big) u = __builtin_bswap32(u);
  return std::bit_cast<float>(u);
}

}  // namespace

// Scales in place: (3, 4) has s = 25 and becomes (0.6, 0.8). The negated test also catches a NaN
// sum, so such a vector, like a zero or empty one, stays unchanged.
void normalize_embedding(std::span<float> v) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  if (!(s > 0.0f)) return;
  const float root = std::sqrt(s);
  for (float& x : v) x = x / root;
}

std::vector<float> normalized_embedding(std::vector<float> v) {
  normalize_embedding(v);
  return v;
}

std::string embedding_to_blob(std::span<const float> v) {
  std::string out(v.size() * 4, '\0');
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t u = std::bit_cast<uint32_t>(v[i]);
    if constexpr (std::endian::native == std::endian::big) u = __builtin_bswap32(u);
    std::memcpy(out.data() + 4 * i, &u, 4);
  }
  return out;
}

// Accepts whatever whole number of floats the blob holds, an empty blob giving an empty vector;
// callers needing a fixed length must check it.
std::optional<std::vector<float>> embedding_from_blob(std::string_view blob) {
  if (blob.size() % 4 != 0) return std::nullopt;
  std::vector<float> out(blob.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) out[i] = load_le(blob.data() + 4 * i);
  return out;
}

// `out` must have room for kEmbeddingDim floats; on a size mismatch it is left untouched.
bool decode_embedding_blob(std::string_view blob, float* out) {
  if (blob.size() != kEmbeddingBlobBytes) return false;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, blob.data(), kEmbeddingBlobBytes);
  } else {
    for (size_t i = 0; i < kEmbeddingDim; ++i) out[i] = load_le(blob.data() + 4 * i);
  }
  return true;
}

// Products are rounded to float before they are widened; lane j (0 … 15) sums the products of the
// indexes ≡ j (mod 16) in index order, and the lanes are added in one fixed tree. Both forms below do
// exactly these operations, so they give the same bits.
namespace {

// Lanes 0–3 live in s0, 4–7 in s1, 8–11 in s2 and 12–15 in s3, so index 21 adds to lane 5, the
// second slot of s1. Changing the order of additions here means changing dot_portable too.
__attribute__((target("avx2"))) double dot_avx2(const float* a, const float* b) {
  __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
  for (size_t i = 0; i < kEmbeddingDim; i += 16) {
    const __m256 p0 = _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    const __m256 p1 = _mm256_mul_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
    s0 = _mm256_add_pd(s0, _mm256_cvtps_pd(_mm256_castps256_ps128(p0)));
    s1 = _mm256_add_pd(s1, _mm256_cvtps_pd(_mm256_extractf128_ps(p0, 1)));
    s2 = _mm256_add_pd(s2, _mm256_cvtps_pd(_mm256_castps256_ps128(p1)));
    s3 = _mm256_add_pd(s3, _mm256_cvtps_pd(_mm256_extractf128_ps(p1, 1)));
  }
  alignas(32) double t[4];
  _mm256_store_pd(t, _mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3)));
  return (t[0] + t[1]) + (t[2] + t[3]);
}

double dot_portable(const float* a, const float* b) {
  double s[16] = {};
  for (size_t i = 0; i < kEmbeddingDim; i += 16)
    for (size_t j = 0; j < 16; ++j) s[j] += double(a[i + j] * b[i + j]);
  double t[4];
  for (size_t k = 0; k < 4; ++k) t[k] = (s[k] + s[4 + k]) + (s[8 + k] + s[12 + k]);
  return (t[0] + t[1]) + (t[2] + t[3]);
}

// A call from another file's static initialiser may still read false here; it then takes the
// portable form, with the same result.
const bool kHasAvx2 = [] {
  __builtin_cpu_init();  // this may run before the constructors of the runtime
  return __builtin_cpu_supports("avx2") != 0;
}();

}  // namespace

double embedding_dot(const float* a, const float* b) { return kHasAvx2 ? dot_avx2(a, b) : dot_portable(a, b); }

// With squared lengths 4 and 9 and a dot product of 3, the distance is 1 − 3/6 = 0.5. A zero or
// NaN denominator gives 1, as if the vectors were orthogonal.
float embedding_cosine_distance(const float* a, double norm2_a, const float* b, double norm2_b) {
  const double denominator = std::sqrt(norm2_a * norm2_b);
  if (!(denominator > 0.0)) return 1.0f;
  const float d = static_cast<float>(1.0 - embedding_dot(a, b) / denominator);
  // Rounding can push the quotient just above 1 for parallel vectors.
  if (d < 0.0f) return 0.0f;
  if (std::isnan(d)) return 1.0f;
  return d;
}

int64_t embedding_pending_count(int64_t total, int64_t done, int64_t failed) {
  int64_t handled, pending;
  if (__builtin_add_overflow(done, failed, &handled)) return 0;
  // Subtracting a negative `handled` can only overflow upwards, hence the maximum; a positive one
  // only downwards, hence 0.
  if (__builtin_sub_overflow(total, handled, &pending)) return handled < 0 ? std::numeric_limits<int64_t>::max() : 0;
  return pending < 0 ? 0 : pending;
}

}  // namespace kolvanet
