/*
 * Turns encoded pictures, in memory or on disk, into pixels by handing each format to its own
 * decoder. The format comes from a file name or from leading bytes, and the two are never compared
 * here. Whole-file reads share one helper that takes the size first and then asks its caller for a
 * buffer. Reads for decoding reuse one spare buffer per thread, which the destructor of the
 * previous read's result puts back.
 */
#include "platform/image_codec.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/bmp_decoder.h"
#include "platform/image_planes.h"
#include "platform/image_decoders.h"
#include "platform/unix_io.h"

namespace kolvanet {

// Only the part after the last slash counts, so "a.png/photo" is Unknown. A dot in first place
// marks a hidden file, not an extension: ".png" is Unknown too. Lowering covers A to Z only and
// does not depend on the locale.
ImageFormat image_format_from_extension(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return ImageFormat::Unknown;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  if (ext == "jpg" || ext == "jpeg" || ext == "jfif" || ext == "jpe") return ImageFormat::Jpeg;
  if (ext == "png") return ImageFormat::Png;
  if (ext == "gif") return ImageFormat::Gif;
  if (ext == "webp") return ImageFormat::Webp;
  if (ext == "tif" || ext == "tiff") return ImageFormat::Tiff;
  if (ext == "bmp" || ext == "dib") return ImageFormat::Bmp;
  if (ext == "heic" || ext == "heif" || ext == "hif") return ImageFormat::Heif;
  return ImageFormat::Unknown;
}

ImageFormat image_format_from_signature(const uint8_t* d, size_t n) {
  // The length test comes before memcmp, so input shorter than a signature simply fails to match.
  // Lengths are passed explicitly because the TIFF signatures contain NUL bytes.
  auto starts = [&](const char* sig, size_t len, size_t at = 0) {
    return n >= at + len && std::memcmp(d + at, sig, len) == 0;
  };
  if (!d) return ImageFormat::Unknown;
  if (starts("\xFF\xD8\xFF", 3)) return ImageFormat::Jpeg;
  if (starts("\x89PNG\r\n\x1A\n", 8)) return ImageFormat::Png;
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return ImageFormat::Gif;
  // Bytes 4 to 7 hold the RIFF length, which varies, so the form type is compared at offset 8.
  if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return ImageFormat::Webp;
  if (starts("II*\0", 4) || starts("MM\0*", 4)) return ImageFormat::Tiff;
  if (starts("BM", 2)) return ImageFormat::Bmp;
  // An ISO media file whose major brand is one of HEIF's still-picture brands.
  if (starts("ftyp", 4, 4))
    for (const char* brand : {"heic", "heix", "heim", "heis", "mif1", "msf1"})
      if (starts(brand, 4, 8)) return ImageFormat::Heif;
  return ImageFormat::Unknown;
}

std::optional<Image> decode_image(ImageFormat format, const uint8_t* data, size_t size, uint32_t target_edge) {
  switch (format) {
    case ImageFormat::Jpeg: return detail::decode_jpeg(data, size, target_edge);
    case ImageFormat::Png: return detail::decode_png(data, size);
    case ImageFormat::Gif: return detail::decode_gif(data, size);
    case ImageFormat::Webp: return detail::decode_webp(data, size);
    case ImageFormat::Tiff: return detail::decode_tiff(data, size);
    case ImageFormat::Bmp: return decode_bmp(data, size);
    case ImageFormat::Heif: return detail::decode_heif(data, size, target_edge);
    case ImageFormat::Unknown: break;
  }
  return std::nullopt;
}

// For formats other than JPEG no target edge is passed on, so a HEIF's own thumbnail is not used
// here.
std::optional<Image> decode_image_to_cover(ImageFormat format, const uint8_t* data, size_t size, ImageSize cover) {
  if (format == ImageFormat::Jpeg) return detail::decode_jpeg(data, size, 0, cover);
  return decode_image(format, data, size);
}

// None can mean a failed decode or a format without a planar decoder. `cover` affects JPEG only.
std::optional<PlanarPicture> decode_planar(ImageFormat format, const uint8_t* data, size_t size, ImageSize cover) {
  if (format == ImageFormat::Jpeg) return detail::decode_jpeg_planar(data, size, cover);
  if (format == ImageFormat::Heif) return detail::decode_heif_planar(data, size);
  return std::nullopt;
}

namespace {

// Reads a regular file of at most `limit` bytes whole into the buffer `make(size)` hands out.
template <typename Make>
bool read_whole(const std::filesystem::path& path, uint64_t limit, Make make) {
  struct stat st {};
  const UniqueFd fd = open_regular_file(path, &st);
  // Tested before `make` runs, so an oversized file costs no allocation.
  if (!fd || uint64_t(st.st_size) > limit) return false;
  const size_t size = size_t(st.st_size);
  // A short count, as when the file shrank after its size was taken, fails the whole read.
  return read_full(fd.get(), make(size), size) == ssize_t(size);
}

}  // namespace

std::optional<std::string> read_file_bytes(const std::filesystem::path& path, uint64_t limit) {
  std::string buf;
  if (!read_whole(path, limit, [&](size_t size) {
        buf.resize(size);
        return buf.data();
      }))
    return std::nullopt;
  return buf;
}

namespace {
// Each thread's spare read buffer; one larger than this is freed rather than kept: a thread keeps what
// an ordinary photo needs, not what the largest file it ever read took.
constexpr size_t kKeptReadBuffer = 16u << 20;
struct SpareBuffer {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
};
// One per thread, so it needs no lock. A buffer dropped on another thread becomes that thread's
// spare.
thread_local SpareBuffer spare_buffer;
}  // namespace

FileBytes::~FileBytes() {
  // A moved-from object keeps its capacity but has no data; without the first test it would
  // replace the spare with null. Of two buffers the larger one stays.
  if (data_ && capacity_ <= kKeptReadBuffer && capacity_ > spare_buffer.capacity) {
    spare_buffer.data = std::move(data_);
    spare_buffer.capacity = capacity_;
  }
}

std::optional<FileBytes> read_file_buffer(const std::filesystem::path& path, uint64_t limit) {
  FileBytes out;
  if (!read_whole(path, limit, [&](size_t size) {
        if (spare_buffer.data && spare_buffer.capacity >= size) {
          out.data_ = std::move(spare_buffer.data);
          out.capacity_ = spare_buffer.capacity;
          // The destructor compares against this value; left unchanged, it would keep the borrowed
          // buffer from being put back.
          spare_buffer.capacity = 0;
        } else {
          // Rounded up to whole MiB so that the next, slightly larger file still fits. Not
          // value-initialised: no clearing pass.
          out.capacity_ = (std::max<size_t>(size, 1) + (1u << 20) - 1) & ~size_t((1u << 20) - 1);
          // A 5,000,000-byte file gets 5 MiB (5,242,880 bytes), and an empty one gets 1 MiB.
          out.data_.reset(new char[out.capacity_]);
        }
        out.size_ = size;
        return out.data_.get();
      }))
    return std::nullopt;
  return out;
}

std::optional<Image> decode_image_file(const std::filesystem::path& path, ImageFormat format, uint32_t target_edge) {
  if (format == ImageFormat::Unknown) return std::nullopt;
  auto bytes = read_file_buffer(path, kMaxEncodedImageBytes);
  if (!bytes) return std::nullopt;
  const std::string_view v = bytes->view();
  return decode_image(format, reinterpret_cast<const uint8_t*>(v.data()), v.size(), target_edge);
}

// Alpha is the last channel, so copying the first `keep` bytes of each pixel is enough: RGBA 10,
// 20, 30, 0 becomes 10, 20, 30. Pictures without alpha come back unchanged.
Image drop_alpha(Image image) {
  if (image.channels != 2 && image.channels != 4) return image;
  const int keep = image.channels - 1;
  Image out(image.width, image.height, keep);
  const size_t count = size_t(image.width) * size_t(image.height);
  const uint8_t* in = image.pixels.data();
  uint8_t* o = out.pixels.data();
  for (size_t i = 0; i < count; ++i, in += image.channels, o += keep)
    for (int c = 0; c < keep; ++c) o[c] = in[c];
  return out;
}

}  // namespace kolvanet
