#pragma once
// The per-format decoders behind decode_image (image_codec.h).
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/image.h"
#include "platform/image_planes.h"
#include "platform/resize.h"

namespace kolvanet::detail {

// `cover` (when not zero) replaces the thumbnail rule of `target_edge`: each side at least twice it.
std::optional<Image> decode_jpeg(const uint8_t* data, size_t size, uint32_t target_edge, ImageSize cover = {});
std::optional<PlanarPicture> decode_jpeg_planar(const uint8_t* data, size_t size, ImageSize cover);
std::optional<PlanarPicture> decode_heif_planar(const uint8_t* data, size_t size);
// The DCT scale numerator (over 8) a JPEG of the given size is decoded at: the smallest of 8, 4, 2, 1
// that still covers the thumbnail of `target_edge` (or each side of `cover` twice); 8 with neither.
unsigned jpeg_dct_scale(uint32_t width, uint32_t height, uint32_t target_edge, ImageSize cover);
// A thumbnail's decode at an eighth of the size, for the plain baseline files it knows (jpeg_eighth.cpp);
// none when the file is not one of them, is damaged, or is not decoded at an eighth: libjpeg takes it.
std::optional<Image> decode_jpeg_eighth(const uint8_t* data, size_t size, uint32_t target_edge);
// The planar decode (decode_jpeg_planar) of the same files, from their DC values, when `cover` has them
// decoded at an eighth; none otherwise.
std::optional<PlanarPicture> decode_jpeg_planar_eighth(const uint8_t* data, size_t size, ImageSize cover);
std::optional<Image> decode_png(const uint8_t* data, size_t size);
std::optional<Image> decode_gif(const uint8_t* data, size_t size);
std::optional<Image> decode_webp(const uint8_t* data, size_t size);
std::optional<Image> decode_tiff(const uint8_t* data, size_t size);
// The bytes of the values of a TIFF's first directory (classic or BigTIFF) that do not fit in their
// entries: what libtiff reads, and keeps, when it opens the file.
uint64_t tiff_first_directory_bytes(const uint8_t* data, size_t size);
// With a target edge, the file's largest thumbnail item comes first when its longer side reaches
// half the edge.
std::optional<Image> decode_heif(const uint8_t* data, size_t size, uint32_t target_edge);

}  // namespace kolvanet::detail
