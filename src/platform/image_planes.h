#pragma once
// Pictures read as the planes their files store, for callers that want grey only: no colour
// conversion and no chroma upsampling.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/image_codec.h"

namespace kolvanet {

// One plane of 8-bit samples, rows packed, with the extent of the picture it covers in its own pixels
// (chroma is often at half size; a plane may hold a few padding samples beyond its extent).
struct SamplePlane {
  std::unique_ptr<uint8_t[]> samples;  // not cleared first: the decoder writes every sample
  int width = 0, height = 0;
  double extent_width = 0, extent_height = 0;

  SamplePlane() = default;
  SamplePlane(int w, int h) : samples(new uint8_t[size_t(w) * size_t(h)]), width(w), height(h) {}
  uint8_t* row(int y) { return samples.get() + size_t(y) * size_t(width); }
  const uint8_t* row(int y) const { return samples.get() + size_t(y) * size_t(width); }
};

// Luma alone, or luma with blue- and red-difference chroma. RGB follows from Y' and C' (the samples
// brought to full range, chroma centred on 0): R = Y' + 2(1 − kr)·Cr', B = Y' + 2(1 − kb)·Cb',
// G = (Y' − kr·R − kb·B) / kg.
struct PlanarPicture {
  std::vector<SamplePlane> planes;  // Y, or Y, Cb, Cr
  double kr = 0.299, kb = 0.114;
  bool full_range = true;            // false: luma 16–235, chroma 16–240
  std::shared_ptr<const void> hold;  // the decoders' memory budget held for the planes
};

// Decodes a JPEG or HEIF picture to its stored planes, a JPEG shrunk while decoding as far as each
// side of its luma stays at least twice `cover`. None for other formats, for files that store other
// samples (RGB, CMYK, more than 8 bits) and for failures: callers then decode to RGB.
std::optional<PlanarPicture> decode_planar(ImageFormat format, const uint8_t* data, size_t size, ImageSize cover);

}  // namespace kolvanet
