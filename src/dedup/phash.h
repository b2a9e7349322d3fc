#pragma once
// The 512-bit gradient hash of a picture: on a 17 × 17 grey grid, whether each cell is brighter than
// its right neighbour (bits 0–255, row by row) and than the cell below (bits 256–511). Held as eight
// 64-bit words, bit k in word k / 64 at position 63 − k % 64, so that the words written in hex, most
// significant digit first, give the 128-digit text (bit 4k the high bit of digit k). The text is only
// made for output. Video frames use the same layout.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kolvanet {

struct PHash {
  std::array<uint64_t, 8> words{};
  bool operator==(const PHash&) const = default;
};

inline constexpr int kPHashGrid = 17;
using PHashGrid = std::array<std::array<uint8_t, kPHashGrid>, kPHashGrid>;  // [row][column]

// The 512 bits of a grey grid: a bit is set when the cell exceeds its neighbour by more than
// `margin` grey levels (0 for pictures).
PHash phash_of_grid(const PHashGrid& grid, int margin = 0);

// Number of differing bits, 0 to 512.
inline uint32_t phash_distance(const PHash& a, const PHash& b) {
  uint32_t d = 0;
  for (size_t i = 0; i < a.words.size(); ++i) d += uint32_t(__builtin_popcountll(a.words[i] ^ b.words[i]));
  return d;
}

// 128 lower-case hexadecimal digits.
std::string phash_text(const PHash& hash);
// The hash of a 128-digit text (either letter case); none for any other text.
std::optional<PHash> phash_from_text(std::string_view text);

// Decodes the picture (format by the file's extension), resamples it to 17 × 17 with Lanczos3
// ignoring the aspect ratio, takes BT.709 grey and hashes the grid. Throws std::runtime_error with the reason when the
// picture cannot be read or decoded.
PHash compute_phash(const std::filesystem::path& path);

}  // namespace kolvanet
