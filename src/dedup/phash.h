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

struct Image;

struct PHash {
  std::array<uint64_t, 8> words{};
  bool operator==(const PHash&) const = default;
};

inline constexpr int kPHashGrid = 17;
using PHashGrid = std::array<std::array<uint8_t, kPHashGrid>, kPHashGrid>;  // [row][column]

// The 512 bits of a grey grid: a bit is set when the cell exceeds its neighbour by more than
// `margin` grey levels.
PHash phash_of_grid(const PHashGrid& grid, int margin = 0);

// A grey grid in fractions of a grey level: each cell the exact mean of the picture area it covers.
using PHashMeanGrid = std::array<std::array<float, kPHashGrid>, kPHashGrid>;  // [row][column]

// Differences of cell means up to the dead zone set no bit. Cell means of a photo and of its resized
// or re-encoded copy differ by a few tenths of a level (measured by bench_dedup_photos), so a bit
// whose two cells differ by about the dead zone follows the noise of each copy; the fewer differences
// lie near the zone, the fewer bits a copy flips. Differences crowd at small values, most of all in
// smooth pictures (gradients, soft waves), so the zone is kPHashDeadZoneMax levels, above that crowd;
// a faint picture, whose median difference is smaller, gets kPHashDeadZoneSpread × its median (at
// least kPHashDeadZone, the JPEG noise) so that it keeps bits of its own. A copy's median moves with
// its noise only, so its zone moves by hundredths of a level; the spread factor keeps a picture whose
// differences are all alike (a plain gradient) clear of its own zone.
inline constexpr float kPHashDeadZone = 1.5f;
inline constexpr float kPHashDeadZoneMax = 5.f;
inline constexpr float kPHashDeadZoneSpread = 1.25f;
float phash_dead_zone(const PHashMeanGrid& grid);
// The bits with a given dead zone (video frames use a fixed one), and with the grid's own.
PHash phash_of_grid(const PHashMeanGrid& grid, float margin);
PHash phash_of_grid(const PHashMeanGrid& grid);

// The 17 × 17 grid of BT.709 grey cell means of a decoded picture (8-bit samples without gamma
// linearisation, alpha ignored), the picture's area split into equal cells whatever its aspect ratio.
// An extent (in pixels, at most the picture's size; 0 for the whole) lays the cells over the area from
// the top left corner to that extent only, the pixels beyond it taking part only for their share.
PHashMeanGrid phash_mean_grid(const Image& picture, double extent_width = 0, double extent_height = 0);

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

// A JPEG is decoded DCT-scaled (a scaled decode is itself a mean over blocks) only as far as every
// cell keeps this many pixels on each side.
inline constexpr int kPHashCellPixels = 8;

// Decodes the picture (format by the file's extension), takes its grid of cell means and hashes it
// with the grid's dead zone. Throws std::runtime_error with the reason when the picture cannot be read or
// decoded.
PHash compute_phash(const std::filesystem::path& path);
// The grid that compute_phash hashes: a JPEG decoded DCT-scaled as far as every cell keeps
// `cell_pixels` pixels on each side (0: in full), the cells laid over the stored picture's true extent
// (a scaled decode rounds its size up). With `cell_pixels` > 0 a JPEG or HEIF picture is read as its
// luma and chroma planes and its grey grid made from their cell means.
PHashMeanGrid phash_file_grid(const std::filesystem::path& path, int cell_pixels = kPHashCellPixels);

}  // namespace kolvanet
