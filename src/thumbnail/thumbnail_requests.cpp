#include "thumbnail/thumbnail_requests.h"


#include <memory>
#include <mutex>
#include <unordered_set>

#include "base/background.h"
#include "db/database.h"
#include "base/file_class.h"
#include "base/unicode_case.h"
#include "platform/base64.h"
#include "platform/byte_source.h"
#include "platform/drive_table.h"
#include "platform/image_codec.h"
#include "platform/image_orientation.h"
#include "thumbnail/thumbnail_builders.h"
#include "thumbnail/thumbnail_pool.h"
#include "thumbnail/thumbnail_state.h"

namespace kolvanet {
namespace {

// Clears a path's in-flight mark on every way out of a job.
struct InFlightRelease {
  const AppHandle& app;
  std::string_view path;
  ~InFlightRelease() { clear_thumbnail_in_flight(app, path); }
};

// The catalogue row of a path: its source and device id; none when the path is not catalogued or the
// statement fails.
struct CatalogueRow {
  std::string source;
  std::string device_id;
  bool cloud = false;  // a cloud drive's row: its path is a provider's key, never a local file
};
std::optional<CatalogueRow> catalogue_row(Database& db, const std::string& path) {
  auto conn = db.conn();
  try {
    auto st = conn->prepare("SELECT source, device_id, source_type FROM files WHERE file_path = ?1");
    st.bind_all(path);
    if (!st.step()) return std::nullopt;
    CatalogueRow row;
    if (sqlite3_column_type(st.raw(), 0) == SQLITE_TEXT) row.source = st.text(0);
    if (sqlite3_column_type(st.raw(), 1) == SQLITE_TEXT) row.device_id = st.text(1);
    row.cloud = sqlite3_column_type(st.raw(), 2) == SQLITE_TEXT && st.text(2) == "cloud";
    return row;
  } catch (const DbError&) {
    return std::nullopt;
  }
}

// The base64 of a cloud row's cached thumbnail.
std::optional<std::string> cached_cloud_thumbnail(const ThumbnailManager& manager, const std::string& file_path) {
  auto bytes = read_cached_thumbnail(thumbnail_cache_path(cloud_thumbnail_dir(manager.cache_dir), file_path));
  if (!bytes) return std::nullopt;
  return encode_base64(*bytes);
}

}  // namespace

bool mark_thumbnail_in_flight(const AppHandle& app, std::string_view path) {
  auto& state = app.shared<ThumbnailState>();
  std::lock_guard lock(state.in_flight_mutex);
  return state.in_flight.emplace(path).second;
}

void clear_thumbnail_in_flight(const AppHandle& app, std::string_view path) {
  auto& state = app.shared<ThumbnailState>();
  std::lock_guard lock(state.in_flight_mutex);
  state.in_flight.erase(std::string(path));
}

bool emit_thumbnail_ready(const AppHandle& app, std::string_view path, const std::filesystem::path& cache_file) {
  auto bytes = read_cached_thumbnail(cache_file);
  if (!bytes) return false;
  app.emit("thumbnail:ready", ThumbnailReady{std::string(path), encode_base64(*bytes)});
  return true;
}

void local_thumbnail_job(const LocalThumbnailJob& job) {
  InFlightRelease release{job.app, job.file_path};
  if (thumbnail_jobs_paused(job.app)) return;
  // Checked again when the job runs: the path may have become a link off its drive meanwhile.
  if (!resolve_on_own_drive(job.file_path)) {
    if (job.is_video) job.app.emit("thumbnail:unavailable", ThumbnailUnavailable{job.file_path});
    return;
  }
  const auto cache_file = build_local_thumbnail(job.manager, job.file_path, job.is_video);
  if (cache_file && emit_thumbnail_ready(job.app, job.file_path, *cache_file)) return;
  if (job.is_video) job.app.emit("thumbnail:unavailable", ThumbnailUnavailable{job.file_path});
}

void set_phone_thumbnail_runner(const AppHandle& app, PhoneThumbnailRunner runner) {
  auto& state = app.shared<ThumbnailState>();
  std::lock_guard lock(state.runner_mutex);
  state.phone_runner = std::move(runner);
}

bool is_video_file_path(std::string_view path) {
  return file_class_of(std::filesystem::path(std::string(path))) == FileClass::Video;
}

std::optional<std::string> get_thumbnail(const AppHandle& app, const ThumbnailManager& manager, Database& db,
                                         const std::string& file_path, ThumbnailPool* pool) {
  // Only catalogued paths are acted on: the page cannot make us decode arbitrary files.
  auto row = catalogue_row(db, file_path);
  // A cloud row has only the thumbnail its provider gave; nothing is read from the local disk.
  if (row && row->cloud) return cached_cloud_thumbnail(manager, file_path);
  if (auto cache_file = cached_thumbnail(manager, file_path)) {
    if (auto bytes = read_cached_thumbnail(*cache_file)) return encode_base64(*bytes);
  }
  if (!row) return std::nullopt;
  if (resolve_on_own_drive(file_path)) {
    if (pool && mark_thumbnail_in_flight(app, file_path)) {
      auto counted = std::make_shared<BackgroundJob>();
      // The queued job holds the application weakly: the pool is the application's.
      pool->submit([job = LocalThumbnailJob{file_path, manager, is_video_file_path(file_path), {}},
                    weak = WeakAppHandle(app), counted]() mutable {
        job.app = weak.lock();
        if (job.app) local_thumbnail_job(job);
      });
    }
    return std::nullopt;
  }
  if (!is_phone_source_name(row->source)) return std::nullopt;
  if (pool && mark_thumbnail_in_flight(app, file_path)) {
    PhoneThumbnailRunner runner;
    {
      auto& state = app.shared<ThumbnailState>();
      std::lock_guard lock(state.runner_mutex);
      runner = state.phone_runner;
    }
    if (!runner) {
      clear_thumbnail_in_flight(app, file_path);
      return std::nullopt;
    }
    // The job joins the phone's queue now, so phone thumbnails come in request order.
    auto work = runner(PhoneThumbnailJob{file_path, row->device_id, manager, app});  // clears the mark itself
    if (work) {
      auto counted = std::make_shared<BackgroundJob>();
      pool->submit([work = std::move(work), counted] { work(); });
    }
  }
  return std::nullopt;
}

std::optional<std::string> get_thumbnail(const AppHandle& app, const ThumbnailManager& manager, Database& db,
                                         const std::string& file_path) {
  return get_thumbnail(app, manager, db, file_path, thumbnail_pool(app).get());
}

std::optional<std::string> get_image_base64(Database& db, const std::string& file_path) {
  auto row = catalogue_row(db, file_path);
  if (!row || row->cloud) return std::nullopt;
  // Read where the path leads now, and only while that stays on its drive.
  const auto local = resolve_on_own_drive(file_path);
  if (!local) return std::nullopt;
  const std::string ext = lower_ascii(std::filesystem::path(file_path).extension().string());
  if (ext == ".tif" || ext == ".tiff") {
    if (auto picture = decode_image_file(*local, ImageFormat::Tiff)) {
      // Upright, as its thumbnail is: the JPEG carries no orientation of its own.
      const int orientation = exif_orientation(FileSource(*local));
      if (auto jpeg = encode_jpeg(orient_image(drop_alpha(std::move(*picture)), orientation), 75))
        return encode_base64(*jpeg);
    }
  }
  // The page cannot decode HEIF; it gets a JPEG of the whole picture (upright: libheif applies the
  // file's rotation), its longer side at most kMaxPreviewEdge. A file libheif cannot read falls back
  // to its bytes, as before, and the page to the thumbnail.
  if (image_format_from_extension(file_path) == ImageFormat::Heif) {
    if (auto picture = decode_image_file(*local, ImageFormat::Heif)) {
      Image upright = drop_alpha(std::move(*picture));
      if (std::max(upright.width, upright.height) > int(kMaxPreviewEdge)) {
        const ImageSize size = thumbnail_size(uint64_t(upright.width), uint64_t(upright.height), kMaxPreviewEdge);
        upright = resize_lanczos3(upright, int(size.width), int(size.height));
      }
      if (auto jpeg = encode_jpeg(upright, 85)) return encode_base64(*jpeg);
    }
  }
  auto bytes = read_file_bytes(*local, kMaxImageBase64Bytes);
  if (!bytes) return std::nullopt;
  return encode_base64(*bytes);
}

}  // namespace kolvanet
