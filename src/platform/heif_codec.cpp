// HEIF/HEIC pictures through libheif. libheif applies the file's own rotation and mirroring (irot,
// imir) while decoding, so the EXIF orientation of such a file is never applied again.
#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/decode_limit.h"
#include "platform/image_decoders.h"
#include "platform/iso_media.h"
#include "platform/memory_budget.h"

namespace kolvanet::detail {
namespace {

struct ContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleFree {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct PictureFree {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
using HandlePtr = std::unique_ptr<heif_image_handle, HandleFree>;

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { heif_init(nullptr); });  // loads the decoder plugins; kept for the process
}

uint64_t longer_side(const heif_image_handle* h) {
  return uint64_t(std::max(heif_image_handle_get_width(h), heif_image_handle_get_height(h)));
}

// The largest thumbnail item of the picture whose longer side reaches half the target; none otherwise.
HandlePtr usable_thumbnail(const heif_image_handle* primary, uint32_t target_edge) {
  const int count = heif_image_handle_get_number_of_thumbnails(primary);
  if (count <= 0 || count > 16) return nullptr;
  heif_item_id ids[16];
  const int listed = heif_image_handle_get_list_of_thumbnail_IDs(primary, ids, count);
  HandlePtr best;
  for (int i = 0; i < listed; ++i) {
    heif_image_handle* t = nullptr;
    if (heif_image_handle_get_thumbnail(primary, ids[i], &t).code != heif_error_Ok || !t) continue;
    HandlePtr thumb(t);
    if (longer_side(t) * 2 >= target_edge && (!best || longer_side(t) > longer_side(best.get())))
      best = std::move(thumb);
  }
  return best;
}

std::optional<Image> decode_handle(const heif_image_handle* handle, size_t file_bytes) {
  const uint64_t w = uint64_t(std::max(heif_image_handle_get_width(handle), 0));
  const uint64_t h = uint64_t(std::max(heif_image_handle_get_height(handle), 0));
  if (!image_size_allowed(w, h) || !claim_fits_file(w, h, file_bytes, kDensePixelsPerByte)) return std::nullopt;
  const bool alpha = heif_image_handle_has_alpha_channel(handle) != 0;
  const int channels = alpha ? 4 : 3;
  // The decoder's planes (up to three full planes of up to 16 bits) and the converted copies.
  auto hold = decoder_memory_budget().reserve(w * h * (6 + 2 * uint64_t(channels)));
  std::unique_ptr<heif_decoding_options, decltype(&heif_decoding_options_free)> options(
      heif_decoding_options_alloc(), heif_decoding_options_free);
  if (!options) return std::nullopt;
  options->convert_hdr_to_8bit = 1;
  // libheif decodes a picture in one call that cannot be stopped: the decode limit is asked before and
  // after it, and the pixel cap bounds what it can cost.
  if (decode_limit_reached()) return std::nullopt;
  heif_image* raw = nullptr;
  if (heif_decode_image(handle, &raw, heif_colorspace_RGB,
                        alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get())
              .code != heif_error_Ok ||
      !raw)
    return std::nullopt;
  std::unique_ptr<heif_image, PictureFree> picture(raw);
  if (decode_limit_reached()) return std::nullopt;
  const int pw = heif_image_get_width(raw, heif_channel_interleaved);
  const int ph = heif_image_get_height(raw, heif_channel_interleaved);
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(raw, heif_channel_interleaved, &stride);
  if (!plane || pw <= 0 || ph <= 0 || !image_size_allowed(uint64_t(pw), uint64_t(ph)) ||
      uint64_t(pw) * uint64_t(ph) > w * h || heif_image_get_bits_per_pixel_range(raw, heif_channel_interleaved) != 8 ||
      stride < pw * channels)
    return std::nullopt;
  Image img(pw, ph, channels);
  for (int y = 0; y < ph; ++y) std::memcpy(img.row(y), plane + size_t(y) * size_t(stride), img.stride());
  img.hold = std::move(hold);
  return img;
}

// libheif parses every top-level box of a file and keeps each as an object about twenty times its
// size, and keeps what it reads of the `meta` box likewise: a file of small boxes would take gigabytes.
// A real picture has a handful of top-level boxes and a `meta` box of some kilobytes.
constexpr size_t kMostTopLevelBoxes = 1024;
constexpr uint64_t kMostMetaBytes = 16u << 20;

// Whether the file's top-level boxes stay within those bounds (their contents are libheif's to judge).
bool boxes_within_bounds(const uint8_t* data, size_t size) {
  const MemorySource file(std::string_view(reinterpret_cast<const char*>(data), size));
  size_t count = 0;
  for (uint64_t pos = 0; pos + 8 <= size; ++count) {
    if (count == kMostTopLevelBoxes) return false;
    const auto box = read_iso_box(file, pos, size);
    if (!box) return true;  // cut short or smaller than its header: libheif's to refuse
    if (box->is("meta") && box->size > kMostMetaBytes) return false;
    if (box->cut) return true;  // runs past the end of the file: libheif's to refuse
    pos = box->end;
  }
  return true;
}

// The primary picture of a file, none when it cannot be opened.
struct OpenedHeif {
  std::unique_ptr<heif_context, ContextFree> context;
  HandlePtr primary;
};
std::optional<OpenedHeif> open_heif(const uint8_t* data, size_t size) {
  if (!data || size < 12 || !boxes_within_bounds(data, size)) return std::nullopt;
  init_once();
  OpenedHeif out{std::unique_ptr<heif_context, ContextFree>(heif_context_alloc()), nullptr};
  if (!out.context) return std::nullopt;
  heif_context_set_maximum_image_size_limit(out.context.get(), kMaxImageSide);
  heif_context_set_max_decoding_threads(out.context.get(), 0);  // tiles on this thread: callers run in parallel already
  if (heif_context_read_from_memory_without_copy(out.context.get(), data, size, nullptr).code != heif_error_Ok)
    return std::nullopt;
  heif_image_handle* p = nullptr;
  if (heif_context_get_primary_image_handle(out.context.get(), &p).code != heif_error_Ok || !p) return std::nullopt;
  out.primary.reset(p);
  return out;
}

// Kr and Kb of the matrix a colour profile names (BT.601 unless it names BT.709 or BT.2020, as libheif
// converts), and whether the samples use the full range.
void apply_matrix(const heif_color_profile_nclx* nclx, PlanarPicture& out) {
  if (!nclx) return;
  switch (nclx->matrix_coefficients) {
    case heif_matrix_coefficients_ITU_R_BT_709_5: out.kr = 0.2126, out.kb = 0.0722; break;
    case heif_matrix_coefficients_ITU_R_BT_2020_2_non_constant_luminance: out.kr = 0.2627, out.kb = 0.0593; break;
    default: out.kr = 0.299, out.kb = 0.114;
  }
  out.full_range = nclx->full_range_flag != 0;
}

}  // namespace

std::optional<PlanarPicture> decode_heif_planar(const uint8_t* data, size_t size) {
  auto heif = open_heif(data, size);
  if (!heif) return std::nullopt;
  const heif_image_handle* handle = heif->primary.get();
  const uint64_t w = uint64_t(std::max(heif_image_handle_get_width(handle), 0));
  const uint64_t h = uint64_t(std::max(heif_image_handle_get_height(handle), 0));
  if (!image_size_allowed(w, h) || !claim_fits_file(w, h, size, kDensePixelsPerByte) ||
      heif_image_handle_get_luma_bits_per_pixel(handle) != 8 || heif_image_handle_get_chroma_bits_per_pixel(handle) != 8)
    return std::nullopt;
  // The decoder's planes and our copies of them.
  auto hold = decoder_memory_budget().reserve(w * h * 3 * 2);
  std::unique_ptr<heif_decoding_options, decltype(&heif_decoding_options_free)> options(
      heif_decoding_options_alloc(), heif_decoding_options_free);
  if (!options || decode_limit_reached()) return std::nullopt;
  heif_image* raw = nullptr;
  // Luma and 4:2:0 chroma, as HEIC pictures are coded: libheif converts nothing for those.
  if (heif_decode_image(handle, &raw, heif_colorspace_YCbCr, heif_chroma_420, options.get()).code !=
          heif_error_Ok ||
      !raw)
    return std::nullopt;
  std::unique_ptr<heif_image, PictureFree> picture(raw);
  if (decode_limit_reached() || heif_image_get_colorspace(raw) != heif_colorspace_YCbCr) return std::nullopt;
  const heif_chroma chroma = heif_image_get_chroma_format(raw);
  if (chroma != heif_chroma_420 && chroma != heif_chroma_422 && chroma != heif_chroma_444) return std::nullopt;
  PlanarPicture out;
  heif_color_profile_nclx* nclx = nullptr;
  if (heif_image_get_nclx_color_profile(raw, &nclx).code == heif_error_Ok ||
      heif_image_handle_get_nclx_color_profile(handle, &nclx).code == heif_error_Ok) {
    apply_matrix(nclx, out);
    heif_nclx_color_profile_free(nclx);
  }
  const int luma_w = heif_image_get_width(raw, heif_channel_Y), luma_h = heif_image_get_height(raw, heif_channel_Y);
  if (luma_w <= 0 || luma_h <= 0 || uint64_t(luma_w) * uint64_t(luma_h) > w * h) return std::nullopt;
  for (const heif_channel channel : {heif_channel_Y, heif_channel_Cb, heif_channel_Cr}) {
    const int pw = heif_image_get_width(raw, channel), ph = heif_image_get_height(raw, channel);
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(raw, channel, &stride);
    if (!plane || pw <= 0 || ph <= 0 || pw > luma_w || ph > luma_h || stride < pw ||
        heif_image_get_bits_per_pixel_range(raw, channel) != 8)
      return std::nullopt;
    SamplePlane p(pw, ph);
    for (int y = 0; y < ph; ++y) std::memcpy(p.row(y), plane + size_t(y) * size_t(stride), size_t(pw));
    // Chroma of 4:2:0 and 4:2:2 covers the picture at half its width (and height).
    const bool half_across = channel != heif_channel_Y && chroma != heif_chroma_444;
    const bool half_down = channel != heif_channel_Y && chroma == heif_chroma_420;
    p.extent_width = half_across ? luma_w / 2.0 : luma_w;
    p.extent_height = half_down ? luma_h / 2.0 : luma_h;
    out.planes.push_back(std::move(p));
  }
  out.hold = std::move(hold);
  return out;
}

std::optional<Image> decode_heif(const uint8_t* data, size_t size, uint32_t target_edge) {
  auto heif = open_heif(data, size);
  if (!heif) return std::nullopt;
  const HandlePtr& primary = heif->primary;
  // For a thumbnail the file's own small picture comes first, as a JPEG's embedded preview does.
  if (target_edge > 0) {
    if (auto thumb = usable_thumbnail(primary.get(), target_edge))
      if (auto img = decode_handle(thumb.get(), size)) return img;
  }
  return decode_handle(primary.get(), size);
}

}  // namespace kolvanet::detail
