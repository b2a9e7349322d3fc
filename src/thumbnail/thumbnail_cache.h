#pragma once
// The thumbnail cache: one JPEG per catalogue path in a cache folder, named by a hash of the path's
// text. The naming rule is a stored format that the AI engine's embedding worker reads too.
//
// Writes are atomic (temporary name, then rename) and an empty file never counts as a thumbnail, so a
// crash or a failed write never leaves something that readers would take for a picture.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/image.h"

namespace kolvanet {

// The cache state shared by the commands and copied into every thumbnail job.
struct ThumbnailManager {
  std::filesystem::path cache_dir;
  uint32_t edge = 300;  // longer side of a thumbnail made from a decoded picture

  // Creates the folder and its parents and makes the folder private (0700); a failure is ignored
  // (later writes then fail quietly).
  explicit ThumbnailManager(std::filesystem::path folder);
};

// The cache of cloud rows' thumbnails: the folder "cloud" inside the cache folder, so that a cloud
// key equal to a local path never shares a thumbnail with the local file.
inline std::filesystem::path cloud_thumbnail_dir(const std::filesystem::path& cache_dir) { return cache_dir / "cloud"; }
// The cache folder of a row: the cloud cache for a row whose source type is "cloud".
inline std::filesystem::path thumbnail_dir_for(const std::filesystem::path& cache_dir, std::string_view source_type) {
  return source_type == "cloud" ? cloud_thumbnail_dir(cache_dir) : cache_dir;
}

// The file name of a path's thumbnail: SipHash-1-3 with a zero key over the path's UTF-8 bytes and
// one byte 0xFF, as 16 lower-case hexadecimal digits, then ".jpg". The text is taken byte for byte
// (no case folding, no separator change).
std::string thumbnail_cache_name(std::string_view path_text);
// The cache file of a path inside a cache folder.
std::filesystem::path thumbnail_cache_path(const std::filesystem::path& cache_dir, std::string_view path_text);
// A file-system path as text: bytes that are not UTF-8 become U+FFFD.
std::string path_text_of(const std::filesystem::path& path);

// True when a complete thumbnail file is cached at `cache_file` (a regular, non-empty file).
bool is_cached_thumbnail_file(const std::filesystem::path& cache_file);
// The cache file of a path when one exists.
std::optional<std::filesystem::path> cached_thumbnail(const ThumbnailManager& manager, std::string_view path_text);
// Stores given bytes (an embedded preview, a downloaded thumbnail) unchanged unless the path already
// has a thumbnail, whose file is then answered and left alone. Empty bytes store nothing.
std::optional<std::filesystem::path> store_thumbnail_bytes(const ThumbnailManager& manager, std::string_view path_text,
                                                           std::string_view bytes);
// Scales a picture (longer side `edge`, Lanczos3), turns it upright by its EXIF orientation
// (image_orientation.h), encodes it as JPEG at quality 75 and writes it to `cache_file`, replacing any
// file there. Alpha is dropped unblended; grey stays grey.
std::optional<std::filesystem::path> save_thumbnail(uint32_t edge, const Image& picture,
                                                    const std::filesystem::path& cache_file, int orientation = 1);
// Deletes a path's cache file; every failure is ignored.
void remove_cached_thumbnail(std::string_view path_text, const std::filesystem::path& cache_dir);

// Reads a cached thumbnail file whole; none when it is missing, empty or unreadable.
std::optional<std::string> read_cached_thumbnail(const std::filesystem::path& cache_file);

}  // namespace kolvanet
