// libFuzzer target for the picture decoders behind decode_image (format from the signature), followed
// by the thumbnail scaling and JPEG encoding. Build and run (clang):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc -I/usr/include/libpng16 \
//       fuzz/image_fuzz.cpp src/platform/{image_codec,jpeg_codec,image_formats,bmp_decoder,resize}.cpp \
//       -ljpeg -lpng16 -lgif -lwebp -lwebpdemux -ltiff -o build/image_fuzz && build/image_fuzz -max_total_time=60
#include <cstddef>
#include <cstdint>

#include "platform/image_codec.h"
#include "platform/resize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kolvanet;
  const ImageFormat format = image_format_from_signature(data, size);
  auto img = decode_image(format, data, size, size % 2 ? 300 : 0);
  if (!img) return 0;
  const ImageSize t = thumbnail_size(uint64_t(img->width), uint64_t(img->height), 32);
  const Image small = resize_lanczos3(drop_alpha(*img), int(t.width), int(t.height));
  encode_jpeg(small, 75);
  return 0;
}
