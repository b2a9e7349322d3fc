#pragma once
// Thumbnail requests from the page: the cached thumbnail at once, or a job on the pool that announces
// its result with "thumbnail:ready" / "thumbnail:unavailable". An in-flight set keeps a path from being
// queued twice while its job waits or runs. Only paths in the catalogue are acted on.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_handle.h"
#include "thumbnail/thumbnail_cache.h"
#include "thumbnail/thumbnail_state.h"

namespace kolvanet {

class Database;
class ThumbnailPool;

struct ThumbnailReady {
  std::string file_path;
  std::string base64;
  KV_FIELDS(file_path, base64)
};
struct ThumbnailUnavailable {
  std::string file_path;
  KV_FIELDS(file_path)
};

// True when the path was not in the application's in-flight set and has been added.
bool mark_thumbnail_in_flight(const AppHandle& app, std::string_view path);
void clear_thumbnail_in_flight(const AppHandle& app, std::string_view path);

// Emits "thumbnail:ready" with the cache file's bytes; answers false (nothing emitted) when the file
// cannot be read whole.
bool emit_thumbnail_ready(const AppHandle& app, std::string_view path, const std::filesystem::path& cache_file);

struct LocalThumbnailJob {
  std::string file_path;
  ThumbnailManager manager;
  bool is_video = false;
  AppHandle app;
};
// Builds (or finds) the thumbnail of a file on this computer and emits at most one event; always
// clears the path's in-flight mark. Dropped without an event while a duplicate analysis runs.
void local_thumbnail_job(const LocalThumbnailJob& job);

// A request for a file on a phone. The runner is queued on the pool with the in-flight mark already
// set and must clear it (clear_thumbnail_in_flight) when it ends.
struct PhoneThumbnailJob {
  std::string file_path;
  std::string device_id;
  ThumbnailManager manager;
  AppHandle app;
};
// Plugs the phone code's runner (PhoneThumbnailRunner, thumbnail_state.h) into the application.
void set_phone_thumbnail_runner(const AppHandle& app, PhoneThumbnailRunner runner);

// True for the extensions of the "video" file class.
bool is_video_file_path(std::string_view path);

// The command bodies. `pool` is the application's pool (thumbnail_pool) unless a test passes its own.
std::optional<std::string> get_thumbnail(const AppHandle& app, const ThumbnailManager& manager, Database& db,
                                         const std::string& file_path, ThumbnailPool* pool);
std::optional<std::string> get_thumbnail(const AppHandle& app, const ThumbnailManager& manager, Database& db,
                                         const std::string& file_path);
std::optional<std::string> get_image_base64(Database& db, const std::string& file_path);

// The largest file get_image_base64 answers (base64 of anything larger would exhaust memory).
inline constexpr uint64_t kMaxImageBase64Bytes = 256ull << 20;
// The longer side of the JPEG get_image_base64 makes of a picture the page cannot decode (HEIF).
inline constexpr uint32_t kMaxPreviewEdge = 4096;

}  // namespace kolvanet
