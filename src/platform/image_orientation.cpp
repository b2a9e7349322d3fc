/*
 * Looks up a file's EXIF orientation and, separately, rearranges decoded pixels by such a value.
 * The lookup goes from EXIF block to TIFF directory to a single entry; a step that finds nothing
 * answers 1, which the turning code passes through unchanged.
 */
#include "platform/image_orientation.h"

#include <cstring>
#include <string>

#include "platform/exif_locator.h"
#include "platform/tiff_reader.h"

namespace kolvanet {

int exif_orientation(const ByteSource& file) {
  const std::string head = file.read_string(0, std::min<uint64_t>(file.size(), 8));
  if (head.size() == 8 && head.compare(4, 4, "ftyp") == 0) return 1;
  const auto where = locate_exif_block(file);
  if (!where) return 1;
  // TIFF offsets count from the start of the block, not of the file, so the reader gets a slice.
  const SliceSource block(file, where->offset, where->length);
  const tiff::Reader reader(block);
  if (!reader.valid()) return 1;
  const auto ifd0 = reader.read_directory(reader.first_ifd());
  if (!ifd0) return 1;
  const tiff::Entry* entry = ifd0->find(0x0112);
  if (!entry) return 1;
  const auto value = entry->value.uint_at(0);
  return value && *value >= 1 && *value <= 8 ? int(*value) : 1;
}

Image orient_image(Image in, int orientation) {
  if (orientation < 2 || orientation > 8 || in.empty()) return in;
  const int W = in.width, H = in.height, c = in.channels;
  const bool swap = orientation >= 5;
  // Orientations 5 to 8 exchange the sides: 4x3 becomes 3x4.
  Image out(swap ? H : W, swap ? W : H, c);
  out.hold = in.hold;
  // For each pixel of the result, the pixel of the stored picture it shows.
  for (int y = 0; y < out.height; ++y) {
    uint8_t* dst = out.row(y);
    for (int x = 0; x < out.width; ++x, dst += c) {
      int sx = x, sy = y;
      switch (orientation) {
        case 2: sx = W - 1 - x; break;
        case 3: sx = W - 1 - x, sy = H - 1 - y; break;
        case 4: sy = H - 1 - y; break;
        case 5: sx = y, sy = x; break;
        // With H = 3, the result's top left pixel comes from stored (0, 2), the bottom left.
        case 6: sx = y, sy = H - 1 - x; break;
        case 7: sx = W - 1 - y, sy = H - 1 - x; break;
        case 8: sx = W - 1 - y, sy = x; break;
      }
      std::memcpy(dst, in.row(sy) + size_t(sx) * size_t(c), size_t(c));
    }
  }
  return out;
}

}  // namespace kolvanet
