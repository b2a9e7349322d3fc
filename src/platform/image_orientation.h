#pragma once
// The EXIF orientation of a picture (tag 0x0112 of IFD0) and turning decoded pixels upright by it.
#include <cstdint>

#include "platform/byte_source.h"
#include "platform/image.h"

namespace kolvanet {

// The orientation (1 to 8, as EXIF numbers them) of a JPEG, TIFF, PNG (eXIf) or WebP (EXIF chunk)
// file; 1 when it has none or an invalid one. HEIF files answer 1: their decoder applies their own
// rotation and mirroring, of which the EXIF value is only a copy.
int exif_orientation(const ByteSource& file);

// The picture as it is meant to be seen: 2 mirrors it, 3 turns it half round, 4 flips it upside down,
// 5 transposes it, 6 turns it a quarter clockwise, 7 transverses it, 8 turns it a quarter
// anticlockwise. Any other value leaves it as it is.
Image orient_image(Image picture, int orientation);

}  // namespace kolvanet
