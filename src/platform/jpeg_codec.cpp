// JPEG through libjpeg-turbo. libjpeg reports fatal errors through error_exit, which must not return:
// we longjmp back to the frame that called setjmp. Only C frames lie between, so no C++ destructor is
// skipped; the objects that own memory live in the calling frame and are cleaned up normally.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include "platform/image_codec.h"
#include "platform/image_decoders.h"
#include "platform/decode_limit.h"
#include "platform/memory_budget.h"
#include "platform/resize.h"

namespace kolvanet {

namespace detail {
// The smallest DCT scale (8/8, 4/8, 2/8, 1/8) whose output still covers what is wanted: for a
// thumbnail of `target_edge`, each side at least the thumbnail's (the scaled decode averages each
// block, so the Lanczos pass that follows has little left to smooth); for `cover`, each side at least
// twice it; 8 (no scaling) with neither.
unsigned jpeg_dct_scale(uint32_t width, uint32_t height, uint32_t target_edge, ImageSize cover) {
  if (cover.width == 0 && target_edge == 0) return 8;
  const ImageSize t = cover.width ? cover : thumbnail_size(width, height, target_edge);
  const uint64_t margin = cover.width ? 2 : 1;
  unsigned best = 8;
  for (unsigned num : {4u, 2u, 1u}) {
    const uint64_t w = (uint64_t(width) * num + 7) / 8, h = (uint64_t(height) * num + 7) / 8;
    if (w >= margin * t.width && h >= margin * t.height) best = num;
  }
  return best;
}
}  // namespace detail

namespace {
using detail::jpeg_dct_scale;

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  jpeg_progress_mgr progress{};
};

void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  std::longjmp(err->jump, 1);
}
void on_message(j_common_ptr, int) {}  // warnings are not printed

// A progressive file with thousands of scans costs minutes of CPU for nothing: stop at 500. The
// thread's decode limit is asked at every progress step (a few rows).
constexpr int kMaxScans = 500;
void on_progress(j_common_ptr cinfo) {
  if (decode_limit_reached()) on_error(cinfo);
  if (cinfo->is_decompressor) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxScans) on_error(cinfo);
  }
}

void install_errors(ErrorManager& err) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.emit_message = on_message;
}

// CMYK as Adobe writes it (inverted) to RGB.
void cmyk_row_to_rgb(const uint8_t* in, uint8_t* out, int width, bool inverted) {
  for (int x = 0; x < width; ++x, in += 4, out += 3) {
    unsigned c = in[0], m = in[1], y = in[2], k = in[3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    out[0] = uint8_t(c * k / 255), out[1] = uint8_t(m * k / 255), out[2] = uint8_t(y * k / 255);
  }
}

// Starts a decode and reads the header, called after the caller's setjmp (errors longjmp there):
// false when the picture is over the pixel cap or larger than its file can hold.
bool read_header_within_caps(jpeg_decompress_struct& cinfo, ErrorManager& err, const uint8_t* data, size_t size) {
  jpeg_create_decompress(&cinfo);  // clears every field but err
  err.progress.progress_monitor = on_progress;
  cinfo.progress = &err.progress;
  cinfo.mem->max_memory_to_use = 1024L << 20;
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  return jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK && image_size_allowed(cinfo.image_width, cinfo.image_height) &&
         claim_fits_file(cinfo.image_width, cinfo.image_height, size, kJpegPixelsPerByte);
}

// A progressive file keeps every coefficient of the whole picture: two bytes a sample.
uint64_t progressive_coefficient_bytes(const jpeg_decompress_struct& cinfo) {
  return cinfo.progressive_mode ? uint64_t(cinfo.image_width) * cinfo.image_height * 2 * uint64_t(cinfo.num_components)
                                : 0;
}

// The decoding steps that may longjmp; everything they fill lives in the caller's frame.
bool run_decompress(jpeg_decompress_struct& cinfo, ErrorManager& err, const uint8_t* data, size_t size,
                    uint32_t target_edge, ImageSize cover, Image& img, std::vector<uint8_t>& cmyk_row,
                    std::shared_ptr<const void>& hold) {
  if (setjmp(err.jump)) return false;
  if (!read_header_within_caps(cinfo, err, data, size)) return false;
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cinfo.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  cinfo.scale_num = jpeg_dct_scale(cinfo.image_width, cinfo.image_height, target_edge, cover);
  cinfo.scale_denom = 8;
  cinfo.dct_method = JDCT_ISLOW;
  // When shrinking for a thumbnail, the Lanczos pass smooths far more than fancy chroma upsampling
  // would; the plain (merged) upsampler is markedly faster.
  if (target_edge || cover.width) cinfo.do_fancy_upsampling = FALSE;
  jpeg_calc_output_dimensions(&cinfo);
  hold = decoder_memory_budget().reserve(uint64_t(cinfo.output_width) * cinfo.output_height * 3 +
                                        progressive_coefficient_bytes(cinfo));
  jpeg_start_decompress(&cinfo);
  img = Image(int(cinfo.output_width), int(cinfo.output_height), cinfo.out_color_space == JCS_GRAYSCALE ? 1 : 3);
  if (cmyk) cmyk_row.resize(size_t(cinfo.output_width) * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    uint8_t* dst = img.row(int(cinfo.output_scanline));
    JSAMPROW row = cmyk ? cmyk_row.data() : dst;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) break;
    if (cmyk) cmyk_row_to_rgb(cmyk_row.data(), dst, img.width, cinfo.saw_Adobe_marker);
  }
  // A file cut short decodes as far as it goes (libjpeg fills the rest grey); that is still a picture.
  jpeg_abort_decompress(&cinfo);
  return true;
}

// The planar decode: each component's samples as the inverse DCT leaves them, block-padded. The steps
// that may longjmp; everything they fill lives in the caller's frame.
bool run_decompress_planar(jpeg_decompress_struct& cinfo, ErrorManager& err, const uint8_t* data, size_t size,
                           ImageSize cover, PlanarPicture& out, std::vector<JSAMPROW>& rows,
                           std::shared_ptr<const void>& hold) {
  if (setjmp(err.jump)) return false;
  if (!read_header_within_caps(cinfo, err, data, size)) return false;
  const bool ycc = cinfo.jpeg_color_space == JCS_YCbCr && cinfo.num_components == 3;
  if (!ycc && !(cinfo.jpeg_color_space == JCS_GRAYSCALE && cinfo.num_components == 1)) return false;
  cinfo.out_color_space = cinfo.jpeg_color_space;
  cinfo.raw_data_out = TRUE;
  cinfo.scale_num = jpeg_dct_scale(cinfo.image_width, cinfo.image_height, 0, cover);
  cinfo.scale_denom = 8;
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_calc_output_dimensions(&cinfo);
  const int lines = cinfo.max_v_samp_factor * cinfo.min_DCT_scaled_size;  // luma rows of one read
  if (lines <= 0) return false;
  const uint64_t groups = (uint64_t(cinfo.output_height) + uint64_t(lines) - 1) / uint64_t(lines);
  uint64_t bytes = 0, row_count = 0;
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& comp = cinfo.comp_info[c];
    const uint64_t rows_per_read = uint64_t(comp.v_samp_factor) * uint64_t(comp.DCT_scaled_size);
    bytes += uint64_t(comp.width_in_blocks) * uint64_t(comp.DCT_scaled_size) * rows_per_read * groups;
    row_count += rows_per_read;
  }
  hold = decoder_memory_budget().reserve(bytes + progressive_coefficient_bytes(cinfo));
  jpeg_start_decompress(&cinfo);
  out.planes.resize(size_t(cinfo.num_components));
  rows.resize(size_t(row_count));
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& comp = cinfo.comp_info[c];
    const uint64_t rows_per_read = uint64_t(comp.v_samp_factor) * uint64_t(comp.DCT_scaled_size);
    auto& plane = out.planes[size_t(c)];
    plane = SamplePlane(int(comp.width_in_blocks) * comp.DCT_scaled_size, int(rows_per_read * groups));
    // The component's share of the picture: its sampling factors and its own DCT scale.
    const double across = double(comp.h_samp_factor) * comp.DCT_scaled_size / (cinfo.max_h_samp_factor * DCTSIZE);
    const double down = double(comp.v_samp_factor) * comp.DCT_scaled_size / (cinfo.max_v_samp_factor * DCTSIZE);
    plane.extent_width = cinfo.image_width * across;
    plane.extent_height = cinfo.image_height * down;
  }
  JSAMPARRAY arrays[3] = {};
  for (JDIMENSION group = 0; cinfo.output_scanline < cinfo.output_height; ++group) {
    size_t at = 0;
    for (int c = 0; c < cinfo.num_components; ++c) {
      const jpeg_component_info& comp = cinfo.comp_info[c];
      const int rows_per_read = comp.v_samp_factor * comp.DCT_scaled_size;
      arrays[c] = rows.data() + at;
      for (int r = 0; r < rows_per_read; ++r, ++at) rows[at] = out.planes[size_t(c)].row(int(group) * rows_per_read + r);
    }
    if (jpeg_read_raw_data(&cinfo, arrays, JDIMENSION(lines)) == 0) break;
  }
  // A file cut short: the rows never read are black rather than unset.
  if (cinfo.output_scanline < cinfo.output_height)
    for (int c = 0; c < cinfo.num_components; ++c) {
      auto& plane = out.planes[size_t(c)];
      const uint64_t done = uint64_t(cinfo.output_scanline) / uint64_t(lines) *
                            uint64_t(cinfo.comp_info[c].v_samp_factor * cinfo.comp_info[c].DCT_scaled_size);
      std::fill(plane.row(0) + done * uint64_t(plane.width), plane.row(plane.height), c ? 128 : 0);
    }
  jpeg_abort_decompress(&cinfo);
  return true;
}

bool run_compress(jpeg_compress_struct& cinfo, ErrorManager& err, const Image& image, int quality,
                  unsigned char** buffer, unsigned long* length, std::vector<uint8_t>& grey_row) {
  if (setjmp(err.jump)) return false;
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, buffer, length);
  cinfo.image_width = JDIMENSION(image.width);
  cinfo.image_height = JDIMENSION(image.height);
  const bool grey = image.channels <= 2;
  cinfo.input_components = grey ? 1 : image.channels == 3 ? 3 : 4;
  cinfo.in_color_space = grey ? JCS_GRAYSCALE : image.channels == 3 ? JCS_RGB : JCS_EXT_RGBX;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_compress(&cinfo, TRUE);
  if (image.channels == 2) grey_row.resize(size_t(image.width));
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint8_t* src = image.row(int(cinfo.next_scanline));
    JSAMPROW row = const_cast<uint8_t*>(src);
    if (image.channels == 2) {
      for (int x = 0; x < image.width; ++x) grey_row[size_t(x)] = src[2 * x];
      row = grey_row.data();
    }
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  return true;
}

}  // namespace

namespace detail {

std::optional<Image> decode_jpeg(const uint8_t* data, size_t size, uint32_t target_edge, ImageSize cover) {
  if (!data || size < 4) return std::nullopt;
  if (target_edge && !cover.width)
    if (auto eighth = decode_jpeg_eighth(data, size, target_edge)) return eighth;
  jpeg_decompress_struct cinfo{};
  ErrorManager err;
  Image img;
  std::vector<uint8_t> cmyk_row;
  std::shared_ptr<const void> hold;
  cinfo.err = &err.pub;
  install_errors(err);
  const bool ok = run_decompress(cinfo, err, data, size, target_edge, cover, img, cmyk_row, hold);
  jpeg_destroy_decompress(&cinfo);
  if (!ok) return std::nullopt;
  img.hold = std::move(hold);
  return img;
}

std::optional<PlanarPicture> decode_jpeg_planar(const uint8_t* data, size_t size, ImageSize cover) {
  if (!data || size < 4) return std::nullopt;
  if (cover.width)
    if (auto eighth = decode_jpeg_planar_eighth(data, size, cover)) return eighth;
  jpeg_decompress_struct cinfo{};
  ErrorManager err;
  PlanarPicture out;
  std::vector<JSAMPROW> rows;
  std::shared_ptr<const void> hold;
  cinfo.err = &err.pub;
  install_errors(err);
  const bool ok = run_decompress_planar(cinfo, err, data, size, cover, out, rows, hold);
  jpeg_destroy_decompress(&cinfo);
  if (!ok) return std::nullopt;
  out.hold = std::move(hold);
  return out;
}

}  // namespace detail

std::optional<std::string> encode_jpeg(const Image& image, int quality) {
  if (image.empty() || image.channels < 1 || image.channels > 4 ||
      image.pixels.size() < size_t(image.width) * image.height * image.channels ||
      image.width > JPEG_MAX_DIMENSION || image.height > JPEG_MAX_DIMENSION)
    return std::nullopt;
  jpeg_compress_struct cinfo{};
  ErrorManager err;
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  std::vector<uint8_t> grey_row;
  cinfo.err = &err.pub;
  install_errors(err);
  const bool ok = run_compress(cinfo, err, image, quality, &buffer, &length, grey_row);
  std::optional<std::string> out;
  if (ok) out.emplace(reinterpret_cast<const char*>(buffer), length);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

}  // namespace kolvanet
