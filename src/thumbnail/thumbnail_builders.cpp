/*
 * Produces cached JPEGs from the cheapest source that works. For a picture, build_local_thumbnail
 * tries the cache, then the embedded preview, then a full decode, while a scan stops after the
 * preview. The steps share no result but the cache file, whose name comes from the path text, so
 * each must be given the same text and folder. Previews keep the size they were embedded with;
 * only decoded pictures are scaled to the manager's edge.
 */
#include "thumbnail/thumbnail_builders.h"

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/error_report.h"
#include "platform/atomic_file.h"
#include "platform/byte_source.h"
#include "platform/image_codec.h"
#include "platform/image_orientation.h"
#include "platform/unix_io.h"
#include "thumbnail/exif_preview.h"
#include "thumbnail/video_thumbnails.h"

namespace kolvanet {
namespace {

std::filesystem::path fs_path(std::string_view text) { return std::filesystem::path(std::string(text)); }

// Decodes a picture's bytes and saves its thumbnail upright.
std::optional<std::filesystem::path> picture_to_cache(uint32_t edge, ImageFormat format, std::string_view bytes,
                                                      const std::filesystem::path& cache_file) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  auto picture = decode_image(format, data, bytes.size(), edge);
  if (!picture) return std::nullopt;
  // The orientation is read from the encoded bytes and handed on, because save_thumbnail turns the
  // picture only after scaling it.
  return save_thumbnail(edge, *picture, cache_file, exif_orientation(MemorySource(bytes)));
}

}  // namespace

std::optional<std::string> upright_preview(std::string_view head) {
  auto preview = find_exif_thumbnail(head);
  // Some cameras and editors leave a placeholder there: only a JPEG that decodes is a preview.
  if (!preview || preview->size() < 3 || std::memcmp(preview->data(), "\xFF\xD8\xFF", 3) != 0) return std::nullopt;
  // The decoded pixels serve two ends: they prove the preview is readable, and they are what gets
  // turned if the photo is not upright.
  auto picture = decode_image(ImageFormat::Jpeg, reinterpret_cast<const uint8_t*>(preview->data()), preview->size());
  if (!picture) return std::nullopt;
  // The orientation is looked up in the photo's own head, not in the preview's bytes.
  const int orientation = exif_orientation(MemorySource(head));
  // Orientation 1 needs no turn, so the original bytes go out without a second lossy encoding.
  if (orientation == 1) return preview;
  return encode_jpeg(orient_image(std::move(*picture), orientation), 75);
}

std::optional<std::string> read_embedded_preview(const std::filesystem::path& file) {
  const UniqueFd fd = open_regular_file(file);
  if (!fd) return std::nullopt;
  // One buffer per thread, never cleared: the read fills what is looked at.
  thread_local const std::unique_ptr<char[]> head(new char[kPreviewHeadBytes]);
  // The view below ends at `got`, which keeps bytes left from an earlier, longer file out of the
  // search. A preview reaching past the head counts as none: one at 250,000 with 20,000 bytes ends
  // at 270,000, beyond the 262,144 read.
  const ssize_t got = read_some(fd.get(), head.get(), kPreviewHeadBytes);
  if (got <= 0) return std::nullopt;
  return upright_preview(std::string_view(head.get(), size_t(got)));
}

bool exif_thumbnail_to_cache(std::string_view file_path, const std::filesystem::path& cache_dir) {
  const auto cache_file = thumbnail_cache_path(cache_dir, file_path);
  if (is_cached_thumbnail_file(cache_file)) return true;
  auto preview = read_embedded_preview(fs_path(file_path));
  if (!preview || preview->empty()) return false;  // an empty preview is no thumbnail
  // Replace is needed because an empty file at this path does not count as cached, yet would still
  // be in the way.
  return write_file_atomically(cache_file, *preview, WriteMode::Replace);
}

bool exif_thumbnail_to_cache(std::string_view file_path, const std::filesystem::path& cache_dir,
                             std::string_view head) {
  const auto cache_file = thumbnail_cache_path(cache_dir, file_path);
  if (is_cached_thumbnail_file(cache_file)) return true;
  // Cutting the head to the same limit makes both overloads see the same bytes, even when the
  // caller has read more.
  auto preview = upright_preview(head.substr(0, kPreviewHeadBytes));
  if (!preview || preview->empty()) return false;  // an empty preview is no thumbnail
  return write_file_atomically(cache_file, *preview, WriteMode::Replace);
}

std::optional<std::filesystem::path> thumbnail_from_file(const ThumbnailManager& manager, std::string_view file_path) {
  const auto cache_file = thumbnail_cache_path(manager.cache_dir, file_path);
  if (is_cached_thumbnail_file(cache_file)) return cache_file;
  const ImageFormat format = image_format_from_extension(file_path);
  // An unknown extension ends here, before the file is read.
  if (format == ImageFormat::Unknown) return std::nullopt;
  auto bytes = read_file_buffer(fs_path(file_path), kMaxEncodedImageBytes);
  if (!bytes) return std::nullopt;
  return picture_to_cache(manager.edge, format, bytes->view(), cache_file);
}

std::optional<std::filesystem::path> thumbnail_from_bytes(const ThumbnailManager& manager,
                                                          std::string_view catalogue_path, std::string_view bytes) {
  const auto cache_file = thumbnail_cache_path(manager.cache_dir, catalogue_path);
  if (is_cached_thumbnail_file(cache_file)) return cache_file;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  // The catalogue path only names the cache file; the format comes from the bytes, so the path's
  // extension plays no part.
  return picture_to_cache(manager.edge, image_format_from_signature(data, bytes.size()), bytes, cache_file);
}

bool thumbnail_cached_or_preread(std::string_view file_path, const std::filesystem::path& cache_dir) {
  return is_cached_thumbnail_file(thumbnail_cache_path(cache_dir, file_path));
}

std::optional<std::filesystem::path> shell_thumbnail(const ThumbnailManager& manager, std::string_view file_path) {
  const auto cache_file = thumbnail_cache_path(manager.cache_dir, file_path);
  if (is_cached_thumbnail_file(cache_file)) return cache_file;
  // The video builder gets the folder and not the file name, so its success is confirmed against
  // the very file answered here.
  if (video_thumbnail_from_file(file_path, manager.cache_dir) && is_cached_thumbnail_file(cache_file))
    return cache_file;
  report_error("[thumb] all methods failed");
  return std::nullopt;
}

std::optional<std::filesystem::path> build_local_thumbnail(const ThumbnailManager& manager, std::string_view file_path,
                                                           bool is_video) {
  if (is_video) return shell_thumbnail(manager, file_path);
  if (auto cache_file = cached_thumbnail(manager, file_path)) return cache_file;
  // Once a preview is stored, the full decode is skipped, even if this second lookup finds
  // nothing. A PNG never gets this far: its third byte is 0x4E where the marker search wants 0xFF,
  // so it goes on to the decoder.
  if (exif_thumbnail_to_cache(file_path, manager.cache_dir)) return cached_thumbnail(manager, file_path);
  return thumbnail_from_file(manager, file_path);
}

bool build_thumbnail_for_scan(std::string_view file_path, ScanThumbnailKind kind,
                              const std::filesystem::path& cache_dir) {
  switch (kind) {
    case ScanThumbnailKind::Picture: return exif_thumbnail_to_cache(file_path, cache_dir);
    // False here means not built yet, not failed.
    case ScanThumbnailKind::LocalVideo: return thumbnail_cached_or_preread(file_path, cache_dir);
    case ScanThumbnailKind::RemovableVideo: return video_thumbnail_from_file(file_path, cache_dir);
  }
  // Reached only by a value outside the enumerators, which builds nothing.
  return false;
}

}  // namespace kolvanet
