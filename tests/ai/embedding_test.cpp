// The normalisation rule, the stored form, the cosine distance and the pending count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "ai/embedding.h"

namespace kolvanet {
namespace {

// Pins the edges of the embedding arithmetic with small tables of cases: what normalising leaves
// alone, which blob lengths decode, what distance a vector without direction gets, and where the
// pending count stops. The cases name just their leading values, and the rest of the vector is
// filled with zeros up to kEmbeddingDim, which the head must not exceed.
std::vector<float> vec(std::initializer_list<float> head) {
  std::vector<float> v(kEmbeddingDim, 0.0f);
  std::copy(head.begin(), head.end(), v.begin());
  return v;
}

// Compares bytes because == would call a NaN different from itself and 0 equal to -0. The sizes
// are checked first, so memcmp stays within both vectors.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(Embedding, Normalisation) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> in, out;
  } cases[] = {
      {"zeros stay zeros", vec({}), vec({})},
      {"a value that is not a number leaves the vector as it is", vec({1, nan, 2}), vec({1, nan, 2})},
      {"3-4-5", vec({3, 4}), vec({0.6f, 0.8f})},
      {"scaled", vec({0, -10, 0, 0}), vec({0, -1})},
  };
  for (const auto& c : cases) EXPECT_TRUE(same_bits(normalized_embedding(c.in), c.out)) << c.name;
}

TEST(Embedding, BlobForm) {
  std::vector<float> v(kEmbeddingDim);
  // Quarter steps, from -6.75 at index 1 to 120.75 at index 511, are exact in a float.
  for (size_t i = 0; i < v.size(); ++i) v[i] = float(i) * 0.25f - 7.0f;
  v[0] = 1.0f;
  const std::string blob = embedding_to_blob(v);
  ASSERT_EQ(blob.size(), 2048u);
  // The explicit length 4 is needed because the literal starts with zero bytes, which would
  // otherwise end the string at once.
  EXPECT_EQ(blob.substr(0, 4), std::string("\x00\x00\x80\x3f", 4));  // 1.0, little-endian
  // Any whole number of floats decodes here: 1024 bytes give 256 values and 0 bytes give an empty
  // vector, not a missing one. 2047 is not a multiple of 4.
  struct Case {
    size_t bytes;
    std::optional<size_t> values;
  } cases[] = {{2048, 512}, {2047, std::nullopt}, {1024, 256}, {0, 0}};
  for (const auto& c : cases) {
    auto decoded = embedding_from_blob(std::string_view(blob).substr(0, c.bytes));
    ASSERT_EQ(decoded.has_value(), c.values.has_value()) << c.bytes;
    if (!decoded) continue;
    EXPECT_EQ(decoded->size(), *c.values);
    EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), v.begin())) << c.bytes;
  }
  std::vector<float> out(kEmbeddingDim, 9.0f);
  EXPECT_TRUE(decode_embedding_blob(blob, out.data()));
  EXPECT_TRUE(same_bits(out, v));
  // Unlike embedding_from_blob, this decoder refuses a blob of 256 values.
  EXPECT_FALSE(decode_embedding_blob(std::string_view(blob).substr(0, 1024), out.data()));
}

TEST(Embedding, CosineDistance) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The distance takes each vector's squared length from the caller, here its dot product with
  // itself.
  auto distance = [](const std::vector<float>& a, const std::vector<float>& b) {
    return embedding_cosine_distance(a.data(), embedding_dot(a.data(), a.data()), b.data(),
                                     embedding_dot(b.data(), b.data()));
  };
  std::vector<float> x(kEmbeddingDim);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(float(i) * 0.37f);
  std::vector<float> twice = x, opposite = x;
  for (auto& f : twice) f *= 2;
  for (auto& f : opposite) f = -f;
  struct Case {
    const char* name;
    std::vector<float> a, b;
    float expected;
  } cases[] = {
      {"same vector", x, x, 0.0f},
      {"same direction", x, twice, 0.0f},
      {"opposite", x, opposite, 2.0f},
      {"orthogonal", vec({1}), vec({0, 1}), 1.0f},
      {"a zero vector has no direction", vec({}), x, 1.0f},
      {"nor has a pair of them", vec({}), vec({}), 1.0f},
      {"not a number", vec({nan}), x, 1.0f},
  };
  for (const auto& c : cases) EXPECT_NEAR(distance(c.a, c.b), c.expected, 1e-6) << c.name;
  // Stricter than the table's tolerance: a vector against itself must give exactly zero.
  EXPECT_EQ(distance(x, x), 0.0f);
  // Products in 32-bit floats, sums in 64-bit: a double reference agrees to the float's precision.
  std::vector<float> y(kEmbeddingDim);
  for (size_t i = 0; i < y.size(); ++i) y[i] = std::cos(float(i) * 0.11f) + 0.2f;
  double dot = 0, nx = 0, ny = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    dot += double(x[i]) * y[i];
    nx += double(x[i]) * x[i];
    ny += double(y[i]) * y[i];
  }
  EXPECT_NEAR(distance(x, y), 1.0 - dot / std::sqrt(nx * ny), 1e-6);
}

TEST(Embedding, PendingCountNeverNegative) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  // With 3, 4 and 1 the difference is -2, which becomes 0. In the last case done + failed would
  // overflow, while subtracting them in turn stays in range.
  struct Case {
    int64_t total, done, failed, pending;
  } cases[] = {{0, 0, 0, 0}, {12, 4, 1, 7}, {3, 4, 1, 0}, {max, 0, 0, max}, {max, max, max, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(embedding_pending_count(c.total, c.done, c.failed), c.pending) << c.total << " " << c.done << " " << c.failed;
}

}  // namespace
}  // namespace kolvanet
