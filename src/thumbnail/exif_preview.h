#pragma once
// The small JPEG preview that cameras and phones embed in a photo's EXIF block (IFD1). Reading it is
// far cheaper than decoding the photo. The scanner walks the JPEG marker chain to the first APP1
// segment and the TIFF structure inside it; every malformed or truncated input gives none, and
// nothing outside the buffer is ever read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kolvanet {

// The preview's bytes from the beginning (or the whole) of a JPEG file; none when there is none.
std::optional<std::string> find_exif_thumbnail(std::string_view buffer);

// 16- and 32-bit values at an offset in the given byte order; 0 when they do not fit in the buffer.
uint16_t read_u16_with_order(std::string_view buffer, size_t offset, bool little_endian);
uint32_t read_u32_with_order(std::string_view buffer, size_t offset, bool little_endian);

}  // namespace kolvanet
