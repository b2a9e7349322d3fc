#include "thumbnail/thumbnail_builders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "config/error_reporter.h"
#include "platform/atomic_file.h"
#include "platform/image_codec.h"
#include "thumbnail/exif_preview.h"
#include "thumbnail/video_thumbnails.h"

namespace kolvanet {
namespace {

std::filesystem::path fs_path(std::string_view text) { return std::filesystem::path(std::string(text)); }

}  // namespace

std::optional<std::string> read_embedded_preview(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string head(kPreviewHeadBytes, '\0');
  ssize_t got;
  do got = ::read(fd, head.data(), head.size());
  while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  head.resize(size_t(got));
  return find_exif_thumbnail(head);
}

bool exif_thumbnail_to_cache(std::string_view file_path, const std::filesystem::path& cache_dir) {
  const auto cache_file = thumbnail_cache_path(cache_dir, file_path);
  if (is_cached_thumbnail_file(cache_file)) return true;
  auto preview = read_embedded_preview(fs_path(file_path));
  if (!preview || preview->empty()) return false;  // an empty preview is no thumbnail
  return write_file_atomically(cache_file, *preview, WriteMode::Replace);
}

std::optional<std::filesystem::path> thumbnail_from_file(const ThumbnailManager& manager, std::string_view file_path) {
  const auto cache_file = thumbnail_cache_path(manager.cache_dir, file_path);
  if (is_cached_thumbnail_file(cache_file)) return cache_file;
  const ImageFormat format = image_format_from_extension(file_path);
  if (format == ImageFormat::Unknown) return std::nullopt;
  auto picture = decode_image_file(fs_path(file_path), format, manager.edge);
  if (!picture) return std::nullopt;
  return save_thumbnail(manager.edge, *picture, cache_file);
}

std::optional<std::filesystem::path> thumbnail_from_bytes(const ThumbnailManager& manager,
                                                          std::string_view catalogue_path, std::string_view bytes) {
  const auto cache_file = thumbnail_cache_path(manager.cache_dir, catalogue_path);
  if (is_cached_thumbnail_file(cache_file)) return cache_file;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  auto picture = decode_image(image_format_from_signature(data, bytes.size()), data, bytes.size(), manager.edge);
  if (!picture) return std::nullopt;
  return save_thumbnail(manager.edge, *picture, cache_file);
}

bool thumbnail_cached_or_preread(std::string_view file_path, const std::filesystem::path& cache_dir) {
  return is_cached_thumbnail_file(thumbnail_cache_path(cache_dir, file_path));
}

std::optional<std::filesystem::path> shell_thumbnail(const ThumbnailManager& manager, std::string_view file_path) {
  const auto cache_file = thumbnail_cache_path(manager.cache_dir, file_path);
  if (is_cached_thumbnail_file(cache_file)) return cache_file;
  if (video_thumbnail_from_file(file_path, manager.cache_dir) && is_cached_thumbnail_file(cache_file))
    return cache_file;
  report_error("[thumb] all methods failed");
  return std::nullopt;
}

bool build_thumbnail_for_scan(std::string_view file_path, ScanThumbnailKind kind,
                              const std::filesystem::path& cache_dir) {
  switch (kind) {
    case ScanThumbnailKind::Picture: return exif_thumbnail_to_cache(file_path, cache_dir);
    case ScanThumbnailKind::LocalVideo: return thumbnail_cached_or_preread(file_path, cache_dir);
    case ScanThumbnailKind::RemovableVideo: return video_thumbnail_from_file(file_path, cache_dir);
  }
  return false;
}

}  // namespace kolvanet
