#include "thumbnail/thumbnail_cache.h"

#include <sys/stat.h>

#include <system_error>

#include "platform/atomic_file.h"
#include "platform/data_dir.h"
#include "platform/image_codec.h"
#include "platform/image_orientation.h"
#include "platform/resize.h"
#include "base/utf8.h"
#include "base/siphash.h"

namespace kolvanet {

namespace {
// No thumbnail is anywhere near this; a larger file in the cache folder is not ours.
constexpr uint64_t kMaxThumbnailFileBytes = 64ull << 20;
}  // namespace

ThumbnailManager::ThumbnailManager(std::filesystem::path folder) : cache_dir(std::move(folder)) {
  // Thumbnails show the user's pictures: the folder is the user's alone, like the data folder (one an
  // earlier version left readable by others, as it did the cloud cache, is closed too).
  if (create_private_dir(cache_dir, nullptr)) ::chmod(cache_dir.c_str(), 0700);
}

std::string thumbnail_cache_name(std::string_view path_text) {
  const uint64_t h = siphash13_text(path_text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(16, '0');
  for (int i = 0; i < 16; ++i) name[size_t(i)] = kHex[(h >> (60 - 4 * i)) & 0xf];
  return name + ".jpg";
}

std::filesystem::path thumbnail_cache_path(const std::filesystem::path& cache_dir, std::string_view path_text) {
  return cache_dir / thumbnail_cache_name(path_text);
}

std::string path_text_of(const std::filesystem::path& path) { return sanitize_utf8(path.native()); }

bool is_cached_thumbnail_file(const std::filesystem::path& cache_file) {
  struct stat st {};
  return ::stat(cache_file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

std::optional<std::filesystem::path> cached_thumbnail(const ThumbnailManager& manager, std::string_view path_text) {
  auto file = thumbnail_cache_path(manager.cache_dir, path_text);
  if (!is_cached_thumbnail_file(file)) return std::nullopt;
  return file;
}

std::optional<std::filesystem::path> store_thumbnail_bytes(const ThumbnailManager& manager, std::string_view path_text,
                                                           std::string_view bytes) {
  auto file = thumbnail_cache_path(manager.cache_dir, path_text);
  if (is_cached_thumbnail_file(file)) return file;
  if (bytes.empty()) return std::nullopt;
  // An empty leftover is replaced; otherwise a thumbnail stored meanwhile by another writer wins.
  std::error_code ec;
  const WriteMode mode = std::filesystem::exists(file, ec) ? WriteMode::Replace : WriteMode::KeepExisting;
  if (!write_file_atomically(file, bytes, mode)) return std::nullopt;
  return file;
}

std::optional<std::filesystem::path> save_thumbnail(uint32_t edge, const Image& picture,
                                                    const std::filesystem::path& cache_file, int orientation) {
  if (picture.empty()) return std::nullopt;
  // Alpha goes first: it is dropped anyway, and three channels resample faster than four.
  const Image* source = &picture;
  Image flat;
  if (picture.channels == 2 || picture.channels == 4) {
    flat = drop_alpha(picture);
    source = &flat;
  }
  const ImageSize size = thumbnail_size(uint64_t(picture.width), uint64_t(picture.height), edge);
  if (!image_size_allowed(size.width, size.height)) return std::nullopt;
  // Turned after scaling: the small picture is the cheaper one to turn.
  const Image scaled = orient_image(resize_lanczos3(*source, int(size.width), int(size.height)), orientation);
  if (scaled.empty()) return std::nullopt;
  auto jpeg = encode_jpeg(scaled, 75);
  if (!jpeg || !write_file_atomically(cache_file, *jpeg, WriteMode::Replace)) return std::nullopt;
  return cache_file;
}

void remove_cached_thumbnail(std::string_view path_text, const std::filesystem::path& cache_dir) {
  std::error_code ec;
  std::filesystem::remove(thumbnail_cache_path(cache_dir, path_text), ec);
}

std::optional<std::string> read_cached_thumbnail(const std::filesystem::path& cache_file) {
  auto bytes = read_file_bytes(cache_file, kMaxThumbnailFileBytes);
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

}  // namespace kolvanet
