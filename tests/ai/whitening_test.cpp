// The whitening table file and the transform, checked against expectations worked out apart from it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "ai/whitening.h"
#include "test_util.h"

namespace kolvanet {
namespace {

constexpr size_t N = kEmbeddingDim;

void write_table(const std::filesystem::path& path, const std::vector<float>& mean, const std::vector<float>& matrix,
                 size_t extra = 0, size_t cut = 0) {
  std::string bytes = embedding_to_blob(mean) + embedding_to_blob(matrix) + std::string(extra, '\x7f');
  bytes.resize(bytes.size() - cut);
  std::ofstream(path, std::ios::binary) << bytes;
}

WhitenParams random_table(uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  WhitenParams p;
  p.mean.resize(N);
  p.matrix.resize(N * N);
  for (auto& f : p.mean) f = u(rng) * 0.1f;
  for (auto& f : p.matrix) f = u(rng);
  return p;
}

TEST(Whitening, FileSizes) {
  test::TempDir dir;
  const auto table = random_table(1);
  struct Case {
    const char* name;
    size_t extra, cut;
    const char* error;
  } cases[] = {
      {"exactly 1,050,624 bytes", 0, 0, nullptr},
      {"trailing bytes are ignored", 4096 + 3, 0, nullptr},
      {"one byte short", 0, 1, "白化参数文件太小: 1050623 bytes, 期望 >= 1050624 bytes"},
      {"empty", 0, 1050624, "白化参数文件太小: 0 bytes, 期望 >= 1050624 bytes"},
  };
  for (const auto& c : cases) {
    const auto path = dir / "whiten_params.bin";
    write_table(path, table.mean, table.matrix, c.extra, c.cut);
    try {
      const auto loaded = load_whiten_params(path);
      EXPECT_EQ(c.error, nullptr) << c.name;
      EXPECT_EQ(loaded.mean, table.mean) << c.name;
      EXPECT_EQ(loaded.matrix, table.matrix) << c.name;
    } catch (const AiError& e) {
      ASSERT_NE(c.error, nullptr) << c.name << ": " << e.what();
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  try {
    load_whiten_params(dir / "missing.bin");
    ADD_FAILURE();
  } catch (const AiError& e) {
    EXPECT_STREQ(e.what(), "读取白化参数失败: No such file or directory");
  }
}

// A table that cannot whiten is refused when it is loaded, with the reason.
TEST(Whitening, TablesThatCannotServeAreRefused) {
  test::TempDir dir;
  const auto good = random_table(2);
  std::mt19937 rng(3);
  std::string random_bytes(kWhitenFileBytes, '\0');
  for (auto& c : random_bytes) c = char(rng());
  auto with = [&](auto change) {
    WhitenParams p = good;
    change(p);
    return p;
  };
  struct Case {
    const char* name;
    WhitenParams table;
    const char* error;  // none: loads
  } cases[] = {
      {"a good table", good, nullptr},
      {"all NaN", with([](WhitenParams& p) {
         std::fill(p.mean.begin(), p.mean.end(), NAN);
         std::fill(p.matrix.begin(), p.matrix.end(), NAN);
       }),
       "白化参数无效: values that are not finite numbers"},
      {"one infinite weight", with([](WhitenParams& p) { p.matrix[12345] = INFINITY; }),
       "白化参数无效: values that are not finite numbers"},
      {"weights that overflow", with([](WhitenParams& p) { std::fill(p.matrix.begin(), p.matrix.end(), 3e38f); }),
       "白化参数无效: a transform that overflows"},
      {"a zero matrix", with([](WhitenParams& p) { std::fill(p.matrix.begin(), p.matrix.end(), 0.0f); }),
       "白化参数无效: a transform that maps everything to zero"},
  };
  const auto path = dir / "whiten_params.bin";
  for (const auto& c : cases) {
    write_table(path, c.table.mean, c.table.matrix);
    try {
      load_whiten_params(path);
      EXPECT_EQ(c.error, nullptr) << c.name;
    } catch (const AiError& e) {
      ASSERT_NE(c.error, nullptr) << c.name << ": " << e.what();
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
  test::write_file(path, random_bytes);
  EXPECT_THROW(load_whiten_params(path), AiError);
}

// Row k of the file weighs input k into output i. A non-symmetric matrix with a non-zero mean,
// read from the file: the transposed product (or a mean left out) gives a different vector.
TEST(Whitening, RowsAreInputsColumnsAreOutputs) {
  test::TempDir dir;
  std::vector<float> mean(N, 0.25f), matrix(N * N, 0.0f);
  mean[0] = 0.5f, mean[1] = 1.0f, mean[2] = 1.0f;
  matrix[0 * N + 1] = 2.0f;  // input 0 → output 1
  matrix[1 * N + 0] = 3.0f;  // input 1 → output 0
  matrix[2 * N + 2] = 1.0f;  // input 2 → output 2
  matrix[7 * N + 0] = 4.0f;  // input 7 (equal to its mean) adds nothing
  write_table(dir / "w.bin", mean, matrix);
  const auto table = load_whiten_params(dir / "w.bin");
  std::vector<float> x(N, 0.0f);
  x[0] = 1, x[1] = 2, x[2] = 3, x[7] = 0.25f;
  // Outputs before normalising: 3·(2 − 1) = 3, 2·(1 − 0.5) = 1, 1·(3 − 1) = 2; the rest 0.
  const auto y = whiten_embedding(table, x);
  const float root = std::sqrt(14.0f);
  EXPECT_EQ(y[0], 3.0f / root);
  EXPECT_EQ(y[1], 1.0f / root);
  EXPECT_EQ(y[2], 2.0f / root);
  for (size_t i = 3; i < N; ++i) ASSERT_EQ(y[i], 0.0f) << i;
}

TEST(Whitening, DenseTableAgainstDoubleReference) {
  const auto table = random_table(7);
  std::mt19937 rng(8);
  std::normal_distribution<float> g;
  constexpr size_t kVectors = 11;  // more than one batch of the bulk form
  std::vector<float> in(kVectors * N);
  for (auto& f : in) f = g(rng);
  std::vector<float> bulk(in.size());
  whiten_embeddings(table, in.data(), bulk.data(), kVectors);
  for (size_t v = 0; v < kVectors; ++v) {
    const std::vector<float> x(in.begin() + v * N, in.begin() + (v + 1) * N);
    // Output i as the dot product of column i with the centred input, in doubles.
    std::vector<double> ref(N);
    double norm = 0;
    for (size_t i = 0; i < N; ++i) {
      for (size_t k = 0; k < N; ++k) ref[i] += (double(x[k]) - table.mean[k]) * table.matrix[k * N + i];
      norm += ref[i] * ref[i];
    }
    const auto y = whiten_embedding(table, x);
    for (size_t i = 0; i < N; ++i) {
      ASSERT_NEAR(y[i], ref[i] / std::sqrt(norm), 2e-5) << v << " " << i;
      ASSERT_EQ(std::memcmp(&y[i], &bulk[v * N + i], 4), 0) << "bulk and single differ at " << v << " " << i;
    }
  }
}

TEST(Whitening, IdentityAndMean) {
  WhitenParams p;
  p.mean.assign(N, 0.0f);
  p.matrix.assign(N * N, 0.0f);
  for (size_t i = 0; i < N; ++i) p.matrix[i * N + i] = 1.0f;
  std::vector<float> x(N, 0.0f);
  x[3] = 3, x[4] = 4;
  EXPECT_EQ(whiten_embedding(p, x), normalized_embedding(x));
  // A vector equal to the mean whitens to zeros.
  p.mean = x;
  EXPECT_EQ(whiten_embedding(p, x), std::vector<float>(N, 0.0f));
  EXPECT_NE(whiten_params_digest(p), whiten_params_digest(random_table(1)));
}

}  // namespace
}  // namespace kolvanet
