#include "dedup/phash.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/image_codec.h"
#include "platform/image_planes.h"

namespace kolvanet {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void set_bit(PHash& h, int k) { h.words[size_t(k) >> 6] |= uint64_t(1) << (63 - (k & 63)); }

const char* format_name(ImageFormat f) {
  switch (f) {
    case ImageFormat::Jpeg: return "JPEG";
    case ImageFormat::Png: return "PNG";
    case ImageFormat::Gif: return "GIF";
    case ImageFormat::Webp: return "WebP";
    case ImageFormat::Tiff: return "TIFF";
    case ImageFormat::Bmp: return "BMP";
    case ImageFormat::Heif: return "HEIF";
    case ImageFormat::Unknown: break;
  }
  return "unknown";
}

// Where the pixels of one axis fall: pixel i covers [i, i + 1) of an axis of `pixels`, the cells split
// it into kPHashGrid equal parts; each pixel adds its overlap with each cell it touches.
struct AxisShare {
  uint32_t pixel;
  uint32_t cell;
  double weight;  // overlap in pixels
};

std::vector<AxisShare> axis_shares(int pixels, double extent) {
  std::vector<AxisShare> out;
  out.reserve(size_t(pixels) + kPHashGrid);
  const double cell = extent / kPHashGrid;
  for (int c = 0; c < kPHashGrid; ++c) {
    const double lo = c * cell, hi = c + 1 == kPHashGrid ? extent : (c + 1) * cell;
    for (int i = int(lo); i < pixels && i < hi; ++i) {
      const double w = std::min(hi, double(i + 1)) - std::max(lo, double(i));
      if (w > 0) out.push_back({uint32_t(i), uint32_t(c), w});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const AxisShare& a, const AxisShare& b) { return a.pixel < b.pixel; });
  return out;
}

// Each cell's weighted sum of one row's samples. The shares run in pixel order, each cell's in one
// stretch: the sum is kept in a register through its stretch rather than in memory.
template <typename Sample>
void add_row(const std::vector<AxisShare>& xs, std::array<double, kPHashGrid>& sums, Sample sample) {
  size_t k = 0;
  for (uint32_t c = 0; c < uint32_t(kPHashGrid); ++c) {
    double sum = 0;
    for (; k < xs.size() && xs[k].cell == c; ++k) sum += xs[k].weight * sample(xs[k].pixel);
    sums[c] = sum;
  }
}

uint32_t be16(std::string_view b, size_t at) { return uint32_t(uint8_t(b[at])) << 8 | uint8_t(b[at + 1]); }

// The stored width and height of a JPEG, from its frame header; none when the markers before it are
// not well formed.
std::optional<std::pair<uint32_t, uint32_t>> jpeg_frame_size(std::string_view b) {
  if (b.size() < 4 || uint8_t(b[0]) != 0xFF || uint8_t(b[1]) != 0xD8) return std::nullopt;
  size_t i = 2;
  while (i + 4 <= b.size()) {
    if (uint8_t(b[i]) != 0xFF) return std::nullopt;
    const uint8_t m = uint8_t(b[i + 1]);
    if (m == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {  // markers without a length
      i += 2;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) return std::nullopt;  // end of image or start of scan before a frame
    const uint32_t length = be16(b, i + 2);
    if (length < 2) return std::nullopt;
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      if (i + 9 > b.size()) return std::nullopt;
      return std::pair{be16(b, i + 7), be16(b, i + 5)};
    }
    i += 2 + length;
  }
  return std::nullopt;
}

// The extent of a JPEG decoded with DCT scaling, in pixels of the decoded picture: a scaled decode
// rounds its size up, and its last column and row stand for the rest of a block only, so the cells
// are laid over the stored picture's true extent (width × n / 8 for the scale n / 8). The picture's
// own size when the scale cannot be told.
std::pair<double, double> scaled_extent(std::string_view bytes, const Image& picture) {
  const auto stored = jpeg_frame_size(bytes);
  if (stored)
    for (uint32_t n : {8u, 4u, 2u, 1u}) {
      const uint32_t w = (stored->first * n + 7) / 8, h = (stored->second * n + 7) / 8;
      if (int(w) == picture.width && int(h) == picture.height)
        return {double(stored->first) * n / 8, double(stored->second) * n / 8};
    }
  return {double(picture.width), double(picture.height)};
}

// The grid of cell means of 8-bit samples, `ch` to a pixel (grey: the first of one or two, BT.709 grey
// of the first three of three or four), laid over the extent from the top left corner.
PHashMeanGrid mean_grid(const uint8_t* samples, size_t stride, int w, int h, int ch, double extent_width,
                        double extent_height) {
  if (extent_width <= 0 || extent_width > w) extent_width = w;
  if (extent_height <= 0 || extent_height > h) extent_height = h;
  const auto xs = axis_shares(w, extent_width), ys = axis_shares(h, extent_height);
  std::vector<float> grey(static_cast<size_t>(w));
  std::array<double, kPHashGrid> row_sums{};
  std::array<std::array<double, kPHashGrid>, kPHashGrid> sums{};
  size_t yi = 0;
  for (int y = 0; y < h && yi < ys.size(); ++y) {
    if (ys[yi].pixel != uint32_t(y)) continue;  // beyond the extent
    const uint8_t* p = samples + size_t(y) * stride;
    if (ch >= 3) {
      for (int x = 0; x < w; ++x, p += ch) grey[size_t(x)] = 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
      add_row(xs, row_sums, [&](uint32_t x) { return double(grey[x]); });
    } else {
      add_row(xs, row_sums, [&](uint32_t x) { return double(p[size_t(x) * size_t(ch)]); });
    }
    for (; yi < ys.size() && ys[yi].pixel == uint32_t(y); ++yi)
      for (int c = 0; c < kPHashGrid; ++c) sums[ys[yi].cell][size_t(c)] += ys[yi].weight * row_sums[size_t(c)];
  }
  const double area = extent_width / kPHashGrid * extent_height / kPHashGrid;
  PHashMeanGrid grid{};
  for (int r = 0; r < kPHashGrid; ++r)
    for (int c = 0; c < kPHashGrid; ++c) grid[size_t(r)][size_t(c)] = float(sums[size_t(r)][size_t(c)] / area);
  return grid;
}

// The BT.709 grey grid of a picture given as planes. Grey is linear in Y', Cb' and Cr', and so is a
// cell mean: the grey of each cell follows from the cell means of each plane, without converting or
// upsampling a single pixel. (RGB samples are not clamped to 0–255 on the way, which moves a cell of
// strongly saturated colour by a fraction of a level.)
PHashMeanGrid planar_grey_grid(const PlanarPicture& p) {
  std::array<PHashMeanGrid, 3> means{};
  for (size_t k = 0; k < p.planes.size() && k < 3; ++k)
    means[k] = mean_grid(p.planes[k].row(0), size_t(p.planes[k].width), p.planes[k].width, p.planes[k].height, 1,
                         p.planes[k].extent_width, p.planes[k].extent_height);
  const double luma_scale = p.full_range ? 1.0 : 255.0 / 219.0, luma_offset = p.full_range ? 0.0 : 16.0;
  const double chroma_scale = p.full_range ? 1.0 : 255.0 / 224.0;
  const double kr = p.kr, kb = p.kb, kg = 1 - kr - kb;
  // Grey = 0.2126 R + 0.7152 G + 0.0722 B with R, G and B written in Y', Cb' and Cr'.
  const double cb_weight = 0.0722 * 2 * (1 - kb) - 0.7152 * 2 * kb * (1 - kb) / kg;
  const double cr_weight = 0.2126 * 2 * (1 - kr) - 0.7152 * 2 * kr * (1 - kr) / kg;
  const bool colour = p.planes.size() >= 3;
  PHashMeanGrid grid{};
  for (size_t r = 0; r < kPHashGrid; ++r)
    for (size_t c = 0; c < kPHashGrid; ++c) {
      double grey = (means[0][r][c] - luma_offset) * luma_scale;
      if (colour)
        grey += (cb_weight * (means[1][r][c] - 128.0) + cr_weight * (means[2][r][c] - 128.0)) * chroma_scale;
      grid[r][c] = float(grey);
    }
  return grid;
}

}  // namespace

PHash phash_of_grid(const PHashGrid& g, int margin) {
  PHash h;
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) {
      if (int(g[r][c]) - int(g[r][c + 1]) > margin) set_bit(h, 16 * r + c);
      if (int(g[r][c]) - int(g[r + 1][c]) > margin) set_bit(h, 256 + 16 * r + c);
    }
  return h;
}

PHash phash_of_grid(const PHashMeanGrid& g, float margin) {
  PHash h;
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) {
      if (g[r][c] - g[r][c + 1] > margin) set_bit(h, 16 * r + c);
      if (g[r][c] - g[r + 1][c] > margin) set_bit(h, 256 + 16 * r + c);
    }
  return h;
}

float phash_dead_zone(const PHashMeanGrid& g) {
  std::array<float, 512> steps;
  size_t k = 0;
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) {
      steps[k++] = std::abs(g[r][c] - g[r][c + 1]);
      steps[k++] = std::abs(g[r][c] - g[r + 1][c]);
    }
  // The median of an even count: the mean of the two middle values.
  std::nth_element(steps.begin(), steps.begin() + 256, steps.end());
  const float upper = steps[256], lower = *std::max_element(steps.begin(), steps.begin() + 256);
  return std::clamp(kPHashDeadZoneSpread * (lower + upper) / 2, kPHashDeadZone, kPHashDeadZoneMax);
}

PHash phash_of_grid(const PHashMeanGrid& g) { return phash_of_grid(g, phash_dead_zone(g)); }

PHashMeanGrid phash_mean_grid(const Image& picture, double extent_width, double extent_height) {
  return mean_grid(picture.pixels.data(), picture.stride(), picture.width, picture.height, picture.channels,
                   extent_width, extent_height);
}

std::string phash_text(const PHash& hash) {
  std::string out(128, '0');
  for (size_t w = 0; w < 8; ++w)
    for (int d = 0; d < 16; ++d) out[w * 16 + size_t(d)] = kHexDigits[(hash.words[w] >> (60 - 4 * d)) & 0xF];
  return out;
}

std::optional<PHash> phash_from_text(std::string_view text) {
  if (text.size() != 128) return std::nullopt;
  PHash h;
  for (size_t i = 0; i < 128; ++i) {
    const char c = text[i];
    uint64_t v;
    if (c >= '0' && c <= '9') v = uint64_t(c - '0');
    else if (c >= 'a' && c <= 'f') v = uint64_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v = uint64_t(c - 'A' + 10);
    else return std::nullopt;
    h.words[i / 16] |= v << (60 - 4 * (i % 16));
  }
  return h;
}

PHashMeanGrid phash_file_grid(const std::filesystem::path& path, int cell_pixels) {
  const ImageFormat format = image_format_from_extension(path.native());
  if (format == ImageFormat::Unknown)
    throw std::runtime_error("The file extension " + path.extension().string() + " names no supported picture format");
  errno = 0;
  const auto file = read_file_buffer(path, kMaxEncodedImageBytes);  // not cleared before the read
  if (!file) {
    const int e = errno;
    throw std::runtime_error(e ? "Cannot read the file: " + std::generic_category().message(e)
                               : std::string("Cannot read the file (not a regular file or larger than 512 MiB)"));
  }
  const std::string_view bytes = file->view();
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint32_t cover = uint32_t(std::max(cell_pixels, 0) * kPHashGrid + 1) / 2;
  // JPEG and HEIF store luma and chroma planes: their grey is taken from the planes themselves.
  if (cover)
    if (auto planar = decode_planar(format, data, bytes.size(), ImageSize{cover, cover}))
      return planar_grey_grid(*planar);
  auto picture = cover ? decode_image_to_cover(format, data, bytes.size(), ImageSize{cover, cover})
                       : decode_image(format, data, bytes.size());
  if (!picture || picture->empty())
    throw std::runtime_error(std::string("The file's data cannot be decoded as ") + format_name(format));
  const auto [extent_width, extent_height] =
      format == ImageFormat::Jpeg ? scaled_extent(bytes, *picture) : std::pair{double(picture->width), double(picture->height)};
  return phash_mean_grid(*picture, extent_width, extent_height);
}

PHash compute_phash(const std::filesystem::path& path) { return phash_of_grid(phash_file_grid(path, kPHashCellPixels)); }

}  // namespace kolvanet
