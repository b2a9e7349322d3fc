#include "app/startup.h"

#include <sys/statvfs.h>

#include <cstdio>
#include <system_error>

#include "ai/ai_engine.h"
#include "ai/embedding_worker.h"
#include "cloud/cloud_index.h"
#include "cloud/cloud_manager.h"
#include "commands/file_services.h"
#include "config/error_reporter.h"
#include "db/database.h"
#include "db/schema.h"
#include "deletion/deletion_door.h"
#include "dedup/dedup_state.h"
#include "indexer/scan_state.h"
#include "indexer/source_discovery.h"
#include "phone/phone_scan.h"
#include "phone/phone_state.h"
#include "platform/clock.h"
#include "platform/data_dir.h"
#include "thumbnail/thumbnail_cache.h"
#include "thumbnail/thumbnail_pool.h"

namespace kolvanet {

std::optional<uint64_t> free_space_of(const std::filesystem::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

namespace {

// A cache folder in the data directory, else a private folder under the system temporary folder.
std::filesystem::path folder_or_temp(const std::filesystem::path& wanted, const char* temp_prefix,
                                     const char* report_text) {
  std::string err;
  if (create_private_dir(wanted, &err)) return wanted;
  report_error(std::string(report_text) + err + " \u2014 using temp dir");
  std::error_code ec;
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / (std::string(temp_prefix) + "_XXXXXX")).string();
  if (::mkdtemp(tmpl.data())) return tmpl;
  return wanted;
}

}  // namespace

StartupResult prepare_application(const StartupOptions& options) {
  StartupResult r;
  install_error_reporter();
  const std::filesystem::path dir = data_dir();

  std::string err;
  if (!create_private_dir(dir, &err)) {
    r.exit_code = 1;
    r.error = "[startup] FATAL: cannot create data dir: " + err;
    report_error(r.error);
    return r;
  }

  auto free = options.free_space ? options.free_space(dir) : free_space_of(dir);
  if (free && *free < kMinimumFreeSpace) {
    r.exit_code = 1;
    r.error = "[startup] FATAL: less than 50MB free on data directory drive. Cannot start.";
    report_error(r.error);
    return r;
  }

  std::shared_ptr<Database> db;
  try {
    std::string first_error;
    db = open_catalogue_with_recovery(dir, &first_error);
    if (!first_error.empty()) report_error("[startup] FATAL: database init failed: " + first_error);
  } catch (const std::exception& e) {
    r.exit_code = 1;
    r.error = std::string("[startup] FATAL: database unrecoverable: ") + e.what();
    report_error(r.error);
    return r;
  }

  // An empty catalogue has no use for old thumbnails.
  std::error_code ec;
  try {
    auto any = db->conn()->query_int64("SELECT EXISTS (SELECT 1 FROM files)");
    if (any && *any == 0) std::filesystem::remove_all(dir / "thumbnails", ec);
  } catch (const std::exception&) {
  }
  try {
    auto w = db->write_lock();
    run_per_start_reset(*w);
  } catch (const std::exception&) {
  }
  if (std::filesystem::is_directory(dir / "search_index", ec)) std::filesystem::remove_all(dir / "search_index", ec);
  // Files a deletion set aside when the program ended go back under their names.
  try {
    recover_deletions(*db);
  } catch (const std::exception&) {
  }

  r.thumbnail_dir = folder_or_temp(dir / "thumbnails", "kolvanet_thumbnails", "[startup] Thumbnail dir error: ");
  // Cloud rows of an earlier version move into their drives' key space, with their cached thumbnails.
  try {
    move_cloud_rows_to_their_key_space(*db, cloud_thumbnail_dir(r.thumbnail_dir));
  } catch (const std::exception& e) {
    report_error(std::string("[startup] cloud rows not moved: ") + e.what());
  }
  r.cloud_token_dir =
      folder_or_temp(dir / "cloud_tokens", "kolvanet_cloud_tokens", "[startup] Cloud token dir error: ");
  create_private_dir(dir / "models", nullptr);

  r.core = std::make_shared<AppCore>();
  r.core->state.put<Database>(db);
  r.core->state.put<ThumbnailManager>(std::make_shared<ThumbnailManager>(r.thumbnail_dir));
  r.core->state.put<CloudManager>(std::make_shared<CloudManager>(r.cloud_token_dir));
  auto engine = std::make_shared<AiEngine>((dir / "models").string());
  r.core->state.put<AiEngine>(engine);
  // Each subsystem's state, and what the layers below learn of the work above them: thumbnail jobs
  // and the embedding worker give way to a duplicate analysis, the embedding worker to a scan.
  const AppHandle app(r.core);
  try {
    build_thumbnail_pool(app);
  } catch (const std::exception&) {
    r.exit_code = 101;
    r.error = "Failed to build thumbnail pool";
    std::fputs("Failed to build thumbnail pool\n", stderr);
    return r;
  }
  install_dedup_state(app);
  auto scans = r.core->state.obtain<ScanState>();
  engine->yield_to.add([scans] { return scans->busy.load(); });
  install_phone_scanning(app);
  // The embedding worker looks for thumbnails where the thumbnail builders put them.
  try {
    start_ai_scheduler(dir / kCatalogueFile, r.thumbnail_dir, engine);
  } catch (const std::exception& e) {
    r.exit_code = 101;
    r.error = std::string("[startup] FATAL: ") + e.what();
    report_error(r.error);
    return r;
  }
  r.core->state.put<Clock>(std::make_shared<Clock>());
  auto services = std::make_shared<FileServices>();
  services->detect_sources = [](Database& d) {
    std::vector<SourceState> out;
    for (const auto& s : detect_available_sources(d)) out.push_back({s.name, s.is_connected});
    return out;
  };
  services->remove_cached_thumbnail = [dir = r.thumbnail_dir](const std::string& p) { remove_cached_thumbnail(p, dir); };
  r.core->state.put<FileServices>(services);
  return r;
}

}  // namespace kolvanet
