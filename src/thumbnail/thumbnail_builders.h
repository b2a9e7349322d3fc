#pragma once
// The builders that turn a file into its cached thumbnail: the embedded EXIF preview of a photo, a
// decoded and scaled picture, and (for videos) a decoded frame. Every builder first looks the cache
// up and answers at once when the path already has a thumbnail.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "thumbnail/thumbnail_cache.h"

namespace kolvanet {

// ---- Embedded previews ----
// The bytes scanned for a preview: the first 256 KiB of a file, read once.
inline constexpr size_t kPreviewHeadBytes = 256 * 1024;
// The embedded preview found in the head of a picture file, upright: none unless it starts like a
// JPEG and decodes. A preview that needs no turning is answered unchanged; one that does is turned by
// the picture's EXIF orientation and encoded again.
std::optional<std::string> upright_preview(std::string_view head);
// The same from the head of a regular file (opened without blocking).
std::optional<std::string> read_embedded_preview(const std::filesystem::path& file);

// Stores a photo's embedded preview (upright). Answers whether the path has a thumbnail afterwards.
bool exif_thumbnail_to_cache(std::string_view file_path, const std::filesystem::path& cache_dir);
// The same from the head of the photo (its first kPreviewHeadBytes or fewer), already read.
bool exif_thumbnail_to_cache(std::string_view file_path, const std::filesystem::path& cache_dir,
                             std::string_view head);
// Decodes a picture with the decoder its extension names (content is not sniffed) and saves it
// upright.
std::optional<std::filesystem::path> thumbnail_from_file(const ThumbnailManager& manager, std::string_view file_path);
// Decodes picture bytes (format from their signature) and saves them upright under a catalogue path.
std::optional<std::filesystem::path> thumbnail_from_bytes(const ThumbnailManager& manager,
                                                          std::string_view catalogue_path, std::string_view bytes);
// Answers whether a thumbnail of the path is cached. (Kept for the scans; it builds nothing.)
bool thumbnail_cached_or_preread(std::string_view file_path, const std::filesystem::path& cache_dir);
// The thumbnail of a local video, from a decoded frame. Reports "[thumb] all methods failed" when no
// frame can be had.
std::optional<std::filesystem::path> shell_thumbnail(const ThumbnailManager& manager, std::string_view file_path);

// What a thumbnail request builds for a local file: a video's frame; a picture's upright embedded
// preview, else the decoded picture.
std::optional<std::filesystem::path> build_local_thumbnail(const ThumbnailManager& manager, std::string_view file_path,
                                                           bool is_video);

// ---- For the scans ----
enum class ScanThumbnailKind {
  Picture,         // embedded preview only (cheap); the full decode waits for a request
  LocalVideo,      // nothing is built during the scan; the request builds it
  RemovableVideo,  // the frame is taken now, while the drive is attached
};
// What a scan does for one file it found. Answers whether a thumbnail is cached afterwards.
bool build_thumbnail_for_scan(std::string_view file_path, ScanThumbnailKind kind,
                              const std::filesystem::path& cache_dir);

}  // namespace kolvanet
