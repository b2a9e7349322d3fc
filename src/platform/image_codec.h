#pragma once
// Picture decoding and JPEG encoding: libjpeg-turbo, libpng, giflib, libwebp, libtiff, libheif and our
// own BMP reader. Every decoder refuses pictures over the pixel cap (kMaxImagePixels) or larger than
// their file can hold (claim_fits_file) before it allocates their pixels, reserves what it allocates
// from the decoders' shared memory budget (memory_budget.h), and reports any failure as none, never as
// an exception. Pixels come in the order the file stores them: the EXIF orientation is applied by
// the caller (image_orientation.h).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/image.h"
#include "platform/resize.h"

namespace kolvanet {

enum class ImageFormat { Unknown, Jpeg, Png, Gif, Webp, Tiff, Bmp, Heif };

// The format named by a path's extension, letter case ignored (jpg/jpeg/jfif, png, gif, webp,
// tif/tiff, bmp/dib, heic/heif/hif); Unknown for anything else. The content is not looked at.
ImageFormat image_format_from_extension(std::string_view path);
// The format recognised from the leading signature bytes; Unknown when none matches.
ImageFormat image_format_from_signature(const uint8_t* data, size_t size);

// Decodes encoded bytes of a known format. With `target_edge` > 0 the JPEG decoder shrinks while
// decoding (DCT scaling by 1/2, 1/4 or 1/8) as far as it can while each side stays at least twice
// the thumbnail's side for that edge, and a HEIF file's own thumbnail is taken when it is large enough;
// other formats are decoded in full.
std::optional<Image> decode_image(ImageFormat format, const uint8_t* data, size_t size, uint32_t target_edge = 0);
// Decodes for a resample to exactly `size`: the JPEG decoder shrinks while decoding as far as each side
// stays at least twice that size; other formats are decoded in full.
std::optional<Image> decode_image_to_cover(ImageFormat format, const uint8_t* data, size_t size, ImageSize cover);
// Reads a file (at most kMaxEncodedImageBytes) and decodes it as `format`.
std::optional<Image> decode_image_file(const std::filesystem::path& path, ImageFormat format,
                                       uint32_t target_edge = 0);
inline constexpr uint64_t kMaxEncodedImageBytes = 512ull << 20;

// Drops an alpha channel without blending: grey + alpha becomes grey, RGBA becomes RGB.
Image drop_alpha(Image image);

// Encodes as baseline JPEG: grey stays one component, RGB three; alpha is dropped unblended.
std::optional<std::string> encode_jpeg(const Image& image, int quality = 75);

// Reads a whole file, failing (none) when it is larger than `limit` bytes.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path, uint64_t limit);

// A whole file read into a buffer that is not cleared first (the read fills every byte), for the
// pictures decoded once and dropped. The buffer goes back to its thread when dropped and serves the
// next read there: no fresh pages for the kernel to clear and fault in, file after file.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(FileBytes&&) = default;
  FileBytes& operator=(FileBytes&&) = default;
  ~FileBytes();
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  friend std::optional<FileBytes> read_file_buffer(const std::filesystem::path& path, uint64_t limit);
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};
std::optional<FileBytes> read_file_buffer(const std::filesystem::path& path, uint64_t limit);

}  // namespace kolvanet
