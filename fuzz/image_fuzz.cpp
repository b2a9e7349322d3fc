// libFuzzer target for the picture decoders behind decode_image (format from the signature, HEIF
// included; JPEGs also through the eighth-scale thumbnail reader and its planar decode at every size,
// and the planar decode the likeness hash uses), followed by the thumbnail scaling, the EXIF orientation and JPEG encoding. Build and run:
// scripts/fuzz image SECONDS
#include <cstddef>
#include <cstdint>

#include "platform/byte_source.h"
#include "platform/image_codec.h"
#include "platform/image_decoders.h"
#include "platform/image_planes.h"
#include "platform/image_orientation.h"
#include "platform/resize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kolvanet;
  const ImageFormat format = image_format_from_signature(data, size);
  if (format == ImageFormat::Jpeg) {
    detail::decode_jpeg_eighth(data, size, 1);
    detail::decode_jpeg_planar_eighth(data, size, {1, 1});
  }
  decode_planar(format, data, size, {uint32_t(size % 64 + 1), uint32_t(size % 64 + 1)});
  auto img = decode_image(format, data, size, size % 2 ? 300 : 0);
  if (!img) return 0;
  const ImageSize t = thumbnail_size(uint64_t(img->width), uint64_t(img->height), 32);
  const int orientation = exif_orientation(MemorySource(std::string_view(reinterpret_cast<const char*>(data), size)));
  const Image small = orient_image(resize_lanczos3(drop_alpha(*img), int(t.width), int(t.height)), orientation);
  encode_jpeg(small, 75);
  return 0;
}
