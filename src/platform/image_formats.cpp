// PNG (libpng), GIF (giflib), WebP (libwebp) and TIFF (libtiff) decoding from memory. Each checks the
// declared size against the pixel cap before it allocates the picture.
#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/image_decoders.h"
#include "platform/decode_limit.h"
#include "platform/memory_budget.h"

namespace kolvanet::detail {
namespace {

// ---- PNG ----

struct PngSource {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
};

void png_read_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (length > src->size - src->pos) png_error(png, "truncated");
  std::memcpy(out, src->data + src->pos, length);
  src->pos += length;
}
void png_warning_silent(png_structp, png_const_charp) {}
[[noreturn]] void png_error_silent(png_structp png, png_const_charp) { png_longjmp(png, 1); }
// After every row: the thread's decode limit ends the decode.
void png_row_done(png_structp png, png_uint_32, int) {
  if (decode_limit_reached()) png_longjmp(png, 1);
}

// The steps that may longjmp; `img` and `rows` belong to the caller's frame.
bool run_png(png_structp png, png_infop info, PngSource& src, Image& img, std::vector<png_bytep>& rows,
             std::shared_ptr<const void>& hold) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &src, png_read_memory);
  png_set_read_status_fn(png, png_row_done);
  png_set_user_limits(png, uint32_t(kMaxImageSide), uint32_t(kMaxImageSide));
  // Only the pixels are read: text, colour profiles and chunks libpng does not know are passed over
  // unread. libpng would keep each of them until the end of the decode, as many as the file holds
  // (one zTXt chunk of 8 KB inflates to 8 MB).
  static constexpr png_byte kPassedOver[] = "tEXt\0zTXt\0iTXt\0iCCP\0sPLT\0eXIf";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kPassedOver, int(sizeof kPassedOver / 5));
  png_read_info(png, info);
  const uint32_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  if (!image_size_allowed(w, h) || !png_claim_fits_file(w, h, png_get_rowbytes(png, info), src.size)) return false;
  const int colour = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (depth == 16) png_set_scale_16(png);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const int channels = png_get_channels(png, info);
  if (channels < 1 || channels > 4 || png_get_rowbytes(png, info) != size_t(w) * channels) return false;
  hold = decoder_memory_budget().reserve(uint64_t(w) * h * uint64_t(channels) + uint64_t(h) * sizeof(png_bytep));
  img = Image(int(w), int(h), channels);
  rows.resize(h);
  for (uint32_t y = 0; y < h; ++y) rows[y] = img.row(int(y));
  png_read_image(png, rows.data());
  return true;
}

// ---- GIF ----

struct GifSource {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
};

int gif_read_memory(GifFileType* gif, GifByteType* out, int length) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  const size_t n = std::min(size_t(std::max(length, 0)), src->size - src->pos);
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
  return int(n);
}

// The first frame, drawn on a canvas of the logical screen's size.
std::optional<Image> read_first_gif_frame(GifFileType* gif, size_t file_bytes) {
  int transparent = -1;
  GifRecordType type;
  do {
    if (decode_limit_reached() || DGifGetRecordType(gif, &type) != GIF_OK) return std::nullopt;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) != GIF_OK) return std::nullopt;
      while (ext) {
        if (code == GRAPHICS_EXT_FUNC_CODE && ext[0] >= 4) {
          GraphicsControlBlock gcb;
          if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
        }
        if (DGifGetExtensionNext(gif, &ext) != GIF_OK) return std::nullopt;
      }
    } else if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif) != GIF_OK) return std::nullopt;
      const GifImageDesc& d = gif->Image;
      const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
      if (!map || !map->Colors || d.Width <= 0 || d.Height <= 0 || d.Left < 0 || d.Top < 0) return std::nullopt;
      const int64_t cw = std::max<int64_t>(gif->SWidth, int64_t(d.Left) + d.Width);
      const int64_t ch = std::max<int64_t>(gif->SHeight, int64_t(d.Top) + d.Height);
      if (!image_size_allowed(uint64_t(cw), uint64_t(ch)) ||
          !claim_fits_file(uint64_t(cw), uint64_t(ch), file_bytes, kGifPixelsPerByte))
        return std::nullopt;
      const int channels = transparent >= 0 ? 4 : 3;
      auto hold = decoder_memory_budget().reserve(uint64_t(cw) * uint64_t(ch) * uint64_t(channels));
      Image img(int(cw), int(ch), channels);  // uncovered canvas: black, transparent
      img.hold = std::move(hold);
      std::vector<GifPixelType> line(size_t(d.Width));
      static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      const int passes = d.Interlace ? 4 : 1;
      for (int pass = 0; pass < passes; ++pass) {
        const int first = d.Interlace ? kStart[pass] : 0, step = d.Interlace ? kStep[pass] : 1;
        for (int y = first; y < d.Height; y += step) {
          if (decode_limit_reached() || DGifGetLine(gif, line.data(), d.Width) != GIF_OK) return std::nullopt;
          uint8_t* out = img.row(d.Top + y) + size_t(d.Left) * channels;
          for (int x = 0; x < d.Width; ++x, out += channels) {
            const int index = line[size_t(x)];
            if (index < map->ColorCount) {
              const GifColorType& c = map->Colors[index];
              out[0] = c.Red, out[1] = c.Green, out[2] = c.Blue;
            }
            if (channels == 4) out[3] = index == transparent ? 0 : 255;
          }
        }
      }
      return img;
    }
  } while (type != TERMINATE_RECORD_TYPE);
  return std::nullopt;
}

// ---- WebP ----

// Decodes a still WebP into `img` (RGB or RGBA, of the picture's size), handing the decoder its bytes
// a step at a time and asking the decode limit between steps.
bool webp_decode_stepwise(const uint8_t* data, size_t size, Image& img) {
  constexpr size_t kStep = 8 << 10;
  WebPIDecoder* dec = WebPINewRGB(img.channels == 4 ? MODE_RGBA : MODE_RGB, img.pixels.data(), img.pixels.size(),
                                  int(img.stride()));
  if (!dec) return false;
  VP8StatusCode status = VP8_STATUS_SUSPENDED;
  for (size_t given = 0; status == VP8_STATUS_SUSPENDED && given < size && !decode_limit_reached();) {
    given = std::min(size, given + kStep);
    status = WebPIUpdate(dec, data, given);  // the whole buffer so far, read in place
  }
  WebPIDelete(dec);
  return status == VP8_STATUS_OK;
}

// An animation up to the end of its first frame, as a file of its own; empty when the file has no
// frame. The demuxer lists every frame of the file it is given (some 100 bytes for a frame of 40), and
// only the first is drawn.
std::string first_frame_animation(const uint8_t* data, size_t size) {
  auto le32 = [&](size_t at) {
    return uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 |
           uint32_t(data[at + 3]) << 24;
  };
  if (size < 12) return {};
  const size_t end = size_t(std::min<uint64_t>(size, uint64_t(le32(4)) + 8));
  for (size_t pos = 12; pos + 8 <= end;) {
    const uint64_t next = pos + 8 + uint64_t(le32(pos + 4)) + (le32(pos + 4) & 1);
    if (std::memcmp(data + pos, "ANMF", 4) == 0) {
      if (next > end) return {};
      std::string out("RIFF\0\0\0\0", 8);
      out.append(reinterpret_cast<const char*>(data) + 8, size_t(next) - 8);
      const uint32_t riff = uint32_t(out.size() - 8);
      for (int i = 0; i < 4; ++i) out[4 + size_t(i)] = char(riff >> (8 * i));
      return out;
    }
    pos = size_t(std::min<uint64_t>(next, end));
  }
  return {};
}

// ---- TIFF ----

// libtiff reads every value of the first directory when it opens a file, however large (a layered
// TIFF's layers sit in one tag), keeps a copy while the file is open and two while it reads one: from a
// MiB on, that is counted in the decoders' budget.
constexpr uint64_t kDirectoryCountedFrom = 1u << 20;

struct TiffSource {
  const uint8_t* data;
  size_t size;
  uint64_t pos = 0;
};

tsize_t tiff_read(thandle_t h, tdata_t buf, tsize_t n) {
  auto* s = static_cast<TiffSource*>(h);
  if (n <= 0 || s->pos >= s->size) return 0;
  const size_t len = std::min<uint64_t>(uint64_t(n), s->size - s->pos);
  std::memcpy(buf, s->data + s->pos, len);
  s->pos += len;
  return tsize_t(len);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffSource*>(h);
  uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->pos : s->size;
  if (off > UINT64_MAX - base) return toff_t(-1);
  s->pos = base + off;
  return s->pos;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffSource*>(h)->size; }
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}
int tiff_silent(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// The rows read in one step: whole strips or tile rows, at least 64 rows when they are shorter.
uint32_t tiff_chunk_rows(TIFF* tif, uint32_t w, uint32_t h) {
  uint32_t unit = 0;
  if (TIFFIsTiled(tif)) TIFFGetField(tif, TIFFTAG_TILELENGTH, &unit);
  else TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &unit);
  if (unit == 0 || unit >= h) return h;
  // Steps of about a quarter of a megapixel where the strips allow it.
  const uint32_t rows = std::max<uint32_t>(64, uint32_t(std::min<uint64_t>(h, (256u << 10) / std::max<uint32_t>(w, 1))));
  return std::min(h, std::max<uint32_t>(1, rows / unit) * unit);
}

// The picture's rows as stored (the orientation is applied by the caller, for every container alike;
// libtiff would mirror but never turn the picture), read `chunk` rows at a time through libtiff's RGBA
// reader, asking the decode limit between steps.
std::optional<Image> tiff_read_rgba(TIFF* tif, uint32_t w, uint32_t h, uint32_t chunk, int channels) {
  char message[1024];
  TIFFRGBAImage reader;
  if (!TIFFRGBAImageBegin(&reader, tif, 0, message)) return std::nullopt;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  if (orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT) orientation = ORIENTATION_TOPLEFT;
  reader.req_orientation = orientation;
  Image img(int(w), int(h), channels);
  std::vector<uint32_t> raster(size_t(w) * chunk);
  const bool grey = channels <= 2, alpha = channels % 2 == 0;
  bool ok = true;
  for (uint32_t row = 0; ok && row < h; row += chunk) {
    const uint32_t rows = std::min(chunk, h - row);
    reader.row_offset = int(row);
    reader.col_offset = 0;
    ok = !decode_limit_reached() && TIFFRGBAImageGet(&reader, raster.data(), w, rows);
    uint8_t* out = img.row(int(row));
    for (size_t i = 0; ok && i < size_t(w) * rows; ++i) {
      const uint32_t px = raster[i];
      *out++ = uint8_t(TIFFGetR(px));
      if (!grey) *out++ = uint8_t(TIFFGetG(px)), *out++ = uint8_t(TIFFGetB(px));
      if (alpha) *out++ = uint8_t(TIFFGetA(px));
    }
  }
  TIFFRGBAImageEnd(&reader);
  if (!ok) return std::nullopt;
  return img;
}

}  // namespace

std::optional<Image> decode_png(const uint8_t* data, size_t size) {
  if (!data || size < 8 || png_sig_cmp(data, 0, 8) != 0) return std::nullopt;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_error_silent, png_warning_silent);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  PngSource src{data, size};
  Image img;
  std::vector<png_bytep> rows;
  std::shared_ptr<const void> hold;
  const bool ok = info && run_png(png, info, src, img, rows, hold);
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  if (!ok) return std::nullopt;
  img.hold = std::move(hold);
  return img;
}

std::optional<Image> decode_gif(const uint8_t* data, size_t size) {
  if (!data || size < 6) return std::nullopt;
  GifSource src{data, size};
  int error = 0;
  GifFileType* gif = DGifOpen(&src, gif_read_memory, &error);
  if (!gif) return std::nullopt;
  std::optional<Image> img;
  if (image_size_allowed(uint64_t(std::max(gif->SWidth, 1)), uint64_t(std::max(gif->SHeight, 1))))
    img = read_first_gif_frame(gif, size);
  DGifCloseFile(gif, &error);
  return img;
}

std::optional<Image> decode_webp(const uint8_t* data, size_t size) {
  WebPBitstreamFeatures f;
  if (!data || WebPGetFeatures(data, size, &f) != VP8_STATUS_OK) return std::nullopt;
  const uint64_t w = uint64_t(std::max(f.width, 0)), h = uint64_t(std::max(f.height, 0));
  if (!image_size_allowed(w, h) || !claim_fits_file(w, h, size, kDensePixelsPerByte)) return std::nullopt;
  if (f.has_animation) {
    WebPAnimDecoderOptions opts;
    if (!WebPAnimDecoderOptionsInit(&opts)) return std::nullopt;
    opts.color_mode = MODE_RGBA;
    opts.use_threads = 0;
    const std::string first = first_frame_animation(data, size);
    WebPData wd{first.empty() ? data : reinterpret_cast<const uint8_t*>(first.data()),
                first.empty() ? size : first.size()};
    WebPAnimDecoder* dec = WebPAnimDecoderNew(&wd, &opts);
    if (!dec) return std::nullopt;
    std::optional<Image> img;
    WebPAnimInfo ai;
    uint8_t* frame = nullptr;
    int timestamp = 0;
    // The first frame is one call: the decode limit is asked before and after it.
    if (!decode_limit_reached() && WebPAnimDecoderGetInfo(dec, &ai) && image_size_allowed(ai.canvas_width, ai.canvas_height) &&
        claim_fits_file(ai.canvas_width, ai.canvas_height, size, kDensePixelsPerByte)) {
      // The decoder's own canvas and previous frame, and our copy.
      auto hold = decoder_memory_budget().reserve(uint64_t(ai.canvas_width) * ai.canvas_height * 4 * 3);
      if (WebPAnimDecoderGetNext(dec, &frame, &timestamp) && frame && !decode_limit_reached()) {
        img.emplace(int(ai.canvas_width), int(ai.canvas_height), 4);
        std::memcpy(img->pixels.data(), frame, img->pixels.size());
        img->hold = std::move(hold);
      }
    }
    WebPAnimDecoderDelete(dec);
    return img;
  }
  // Lossless pictures are decoded through an ARGB buffer of the decoder's own.
  auto hold = decoder_memory_budget().reserve(w * h * ((f.has_alpha ? 4 : 3) + (f.format == 2 ? 4 : 0)));
  Image img(f.width, f.height, f.has_alpha ? 4 : 3);
  img.hold = std::move(hold);
  if (!webp_decode_stepwise(data, size, img)) return std::nullopt;
  return img;
}

uint64_t tiff_first_directory_bytes(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  const bool le = data[0] == 'I';
  auto get = [&](uint64_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(data[at + uint64_t(i)]) << (le ? 8 * i : 8 * (bytes - 1 - i));
    return v;
  };
  const bool big = get(2, 2) == 43;
  const int count_bytes = big ? 8 : 2, entry = big ? 20 : 12, inline_bytes = big ? 8 : 4;
  const uint64_t ifd = big ? get(8, 8) : get(4, 4);
  if (ifd > size - uint64_t(count_bytes)) return 0;
  const uint64_t entries =
      std::min<uint64_t>(get(ifd, count_bytes), (size - ifd - uint64_t(count_bytes)) / uint64_t(entry));
  uint64_t total = 0;
  for (uint64_t i = 0; i < entries; ++i) {
    const uint64_t at = ifd + uint64_t(count_bytes) + i * uint64_t(entry);
    static constexpr uint8_t kTypeBytes[19] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
    const uint64_t type = get(at + 2, 2), count = big ? get(at + 4, 8) : get(at + 4, 4);
    const uint64_t bytes = type < 19 && count <= size ? count * kTypeBytes[type] : 0;
    if (bytes <= uint64_t(inline_bytes)) continue;
    const uint64_t offset = big ? get(at + 12, 8) : get(at + 8, 4);
    if (offset <= size && bytes <= size - offset) total += bytes;  // libtiff reads only what is there
  }
  return total;
}

std::optional<Image> decode_tiff(const uint8_t* data, size_t size) {
  if (!data || size < 8) return std::nullopt;
  std::shared_ptr<const void> directory_hold;
  if (const uint64_t bytes = tiff_first_directory_bytes(data, size); bytes >= kDirectoryCountedFrom)
    directory_hold = decoder_memory_budget().reserve(2 * bytes);
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return std::nullopt;
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, tmsize_t(kMaxImagePixels) * 4 + (1 << 20));
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_silent, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_silent, nullptr);
  TiffSource src{data, size};
  TIFF* tif = TIFFClientOpenExt("memory", "rm", &src, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                tiff_map, tiff_unmap, opts);
  TIFFOpenOptionsFree(opts);
  if (!tif) return std::nullopt;
  std::optional<Image> img;
  uint32_t w = 0, h = 0;
  uint16_t samples = 1, photometric = PHOTOMETRIC_RGB, extra_count = 0;
  uint16_t* extra = nullptr;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  char message[1024];
  if (image_size_allowed(w, h) && claim_fits_file(w, h, size, kDensePixelsPerByte) && TIFFRGBAImageOK(tif, message)) {
    const bool grey = (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE);
    const bool alpha = extra_count > 0;
    const int channels = (grey ? 1 : 3) + (alpha ? 1 : 0);
    const uint32_t chunk = tiff_chunk_rows(tif, w, h);
    auto hold = decoder_memory_budget().reserve(uint64_t(w) * (uint64_t(h) * uint64_t(channels) + uint64_t(chunk) * 4));
    if (auto decoded = tiff_read_rgba(tif, w, h, chunk, channels)) {
      img = std::move(decoded);
      img->hold = hold;
      // libtiff premultiplies unassociated alpha; undo it so colours stay unblended.
      if (alpha && extra && extra[0] == EXTRASAMPLE_UNASSALPHA) {
        for (size_t i = 0; i < img->pixels.size(); i += size_t(channels)) {
          const unsigned a = img->pixels[i + size_t(channels) - 1];
          if (a == 0 || a == 255) continue;
          for (int c = 0; c + 1 < channels; ++c)
            img->pixels[i + size_t(c)] = uint8_t(std::min(255u, (img->pixels[i + size_t(c)] * 255u + a / 2) / a));
        }
      }
    }
  }
  TIFFClose(tif);
  return img;
}

}  // namespace kolvanet::detail
