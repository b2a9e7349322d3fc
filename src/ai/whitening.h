#pragma once
// Whitening: a fixed linear transform of embeddings (subtract the mean, multiply by a 512 × 512
// matrix, normalise), applied to text queries and to the vectors of the whitened index.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ai/embedding.h"

namespace kolvanet {

// The table from "whiten_params.bin": 512 mean values, then the matrix row by row; the value at
// 512·k + i weighs input dimension k into output dimension i.
struct WhitenParams {
  std::vector<float> matrix;  // 262,144 values
  std::vector<float> mean;    // 512 values
};

inline constexpr size_t kWhitenFileBytes = (kEmbeddingDim + kEmbeddingDim * kEmbeddingDim) * 4;  // 1,050,624

// Reads the table; bytes after the first 1,050,624 are ignored. Throws AiError "读取白化参数失败: {e}",
// "白化参数文件太小: {size} bytes, 期望 >= 1050624 bytes" or "白化参数无效: {why}" (whiten_params_fault).
WhitenParams load_whiten_params(const std::filesystem::path& path);
// Why a table cannot serve, or none: the wrong shape, a value that is not finite, or a transform that
// overflows or maps every probe to zero.
std::optional<std::string> whiten_params_fault(const WhitenParams& params);

// out[i] = Σ_k (x[k] − mean[k]) · matrix[512·k + i], in 32-bit floats with the terms added in order of
// k, then normalised. Reads the first 512 values of x; a shorter x (or a table of the wrong size)
// gives 512 zeros.
std::vector<float> whiten_embedding(const WhitenParams& params, const std::vector<float>& x);
// The same for `count` vectors of 512 values stored one after the other; `out` may equal `in`.
void whiten_embeddings(const WhitenParams& params, const float* in, float* out, size_t count);

// A digest of the table's values, naming the table a saved whitened index was built with.
uint64_t whiten_params_digest(const WhitenParams& params);

}  // namespace kolvanet
