#pragma once
// Finds the EXIF block (a TIFF structure) inside a picture file: JPEG (APP1 "Exif"), TIFF (the file
// itself), PNG (eXIf chunk), WebP (EXIF chunk) and HEIF/AVIF (the Exif item). The container is
// recognised by its first bytes, not by the file name.
#include <cstdint>
#include <optional>

#include "platform/byte_source.h"

namespace kolvanet {

// The TIFF block's place in the source: its header is at `offset`.
struct ExifBlockLocation {
  uint64_t offset = 0;
  uint64_t length = 0;
};

std::optional<ExifBlockLocation> locate_exif_block(const ByteSource& file);

// The single containers, for callers that know what they hold.
std::optional<ExifBlockLocation> locate_in_jpeg(const ByteSource& file);
std::optional<ExifBlockLocation> locate_in_png(const ByteSource& file);
std::optional<ExifBlockLocation> locate_in_webp(const ByteSource& file);
std::optional<ExifBlockLocation> locate_in_heif(const ByteSource& file);

}  // namespace kolvanet
