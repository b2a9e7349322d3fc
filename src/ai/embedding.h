#pragma once
// Embedding vectors: the one normalisation rule every producer applies, the 2048-byte form stored in
// `files.embedding`, the cosine distance that the indexes rank by, and the status counts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kolvanet {

inline constexpr size_t kEmbeddingDim = 512;
inline constexpr size_t kEmbeddingBlobBytes = kEmbeddingDim * 4;

// A failure of the AI engine carrying its exact text ("分词器未加载", "白化参数文件太小: …", …).
struct AiError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Divides every value by the square root of the sum of squares (summed in index order in 32-bit
// floats; 32-bit root and division). A zero vector, or one whose sum is not a number, is left as it is.
void normalize_embedding(std::span<float> v);
std::vector<float> normalized_embedding(std::vector<float> v);

// The stored form: each value's four little-endian bytes, in order, nothing else.
std::string embedding_to_blob(std::span<const float> v);
// Every 4 bytes one little-endian float; none when the length is not a multiple of 4. The count is
// not checked here.
std::optional<std::vector<float>> embedding_from_blob(std::string_view blob);
// Decodes a blob of exactly 512 values into `out`; false (and `out` untouched) for any other length.
bool decode_embedding_blob(std::string_view blob, float* out);

// Sum of the 512 products a[i]·b[i], each formed in 32-bit floats and added in 64-bit floats (in sixteen
// interleaved partial sums combined in a fixed order, so every build gives the same bits).
double embedding_dot(const float* a, const float* b);
// Cosine distance of two 512-value vectors given their squared lengths (embedding_dot of each with
// itself): 1 − a·b / √(‖a‖²·‖b‖²), as a 32-bit float, at least 0. A vector without direction (zero
// length) is 1 away from everything, and so is one whose distance is not a number.
float embedding_cosine_distance(const float* a, double norm2_a, const float* b, double norm2_b);

// The pending count of the embedding status: total − (done + failed), never below 0 (rows with a
// status but another file type make done + failed exceed the pictures and videos counted in total).
int64_t embedding_pending_count(int64_t total, int64_t done, int64_t failed);

}  // namespace kolvanet
