#include "phone/phone_scan.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/background.h"
#include "base/local_time.h"
#include "base/error_report.h"
#include "base/vocabulary.h"
#include "db/file_rows.h"
#include "db/settings.h"
#include "indexer/exif.h"
#include "phone/phone_access.h"
#include "phone/phone_paths.h"
#include "phone/phone_requests.h"
#include "phone/phone_thumbnails.h"
#include "phone/phone_walk.h"
#include "platform/byte_source.h"
#include "platform/data_dir.h"
#include "thumbnail/thumbnail_builders.h"
#include "thumbnail/thumbnail_cache.h"

namespace kolvanet {
namespace {

constexpr size_t kSyncBatch = 500;

// A row of this phone before the scan, by phone path.
struct KnownRow {
  std::string catalogue_path;
  std::string modified;
  bool seen = false;
};

// A found file that is new or changed, under its catalogue path.
struct Touched {
  const PhoneFile* file;
  std::string catalogue_path;
};

struct SyncResult {
  uint64_t written = 0;
  std::vector<Touched> touched;
  std::vector<std::string> stale_thumbnails;  // removed once the sync is committed
};

std::unordered_map<std::string, KnownRow> rows_before(Connection& c, const std::string& source,
                                                      const std::string& device_id) {
  // A failure is thrown: with rows missing from the map, the sync would add their files a second time.
  std::unordered_map<std::string, KnownRow> rows;
  auto st = c.prepare("SELECT file_path, modified_at FROM files WHERE source = ?1 AND device_id = ?2");
  st.bind_all(source, device_id);
  while (st.step()) {
    if (sqlite3_column_type(st.raw(), 0) != SQLITE_TEXT) continue;
    std::string path = st.text(0);
    std::string modified = sqlite3_column_type(st.raw(), 1) == SQLITE_TEXT ? st.text(1) : std::string();
    std::string phone_path = phone_path_of(device_id, path);
    rows.emplace(std::move(phone_path), KnownRow{std::move(path), std::move(modified)});
  }
  return rows;
}

// Runs one statement of the sync; a failure is skipped. Answers the id of the row it wrote, if any.
template <typename... A>
std::optional<int64_t> write_row(Connection& c, std::string_view sql, const A&... args) {
  try {
    auto st = c.prepare(sql);
    st.bind_all(args...);
    if (st.step()) return st.int64(0);
  } catch (const DbError&) {
  }
  return std::nullopt;
}

std::optional<int64_t> insert_row(Connection& c, const PhoneFile& f, const std::string& path,
                                  const std::string& source, const std::string& device_id) {
  return write_row(c,
                   "INSERT OR IGNORE INTO files (file_path, file_name, file_size, file_type, source, source_type, "
                   "device_id, modified_at) VALUES (?1, ?2, ?3, ?4, ?5, 'phone', ?6, ?7) RETURNING id",
                   path, f.name, static_cast<int64_t>(f.size), f.kind, source, device_id, f.modified);
}

// Brings the phone's rows in line with the found files, inside the caller's transaction.
SyncResult sync_rows(Connection& c, const std::vector<PhoneFile>& files, std::unordered_map<std::string, KnownRow>& known,
                     bool may_delete, const std::string& source, const std::string& device_id, const AppHandle& app) {
  SyncResult r;
  const uint64_t total = files.size();
  std::unordered_set<std::string_view> synced;  // a path listed twice: the first object keeps it
  for (size_t i = 0; i < files.size(); ++i) {
    const PhoneFile& f = files[i];
    auto it = known.find(f.path);
    if (!synced.insert(f.path).second) {
      // Already handled.
    } else if (it != known.end()) {
      KnownRow& row = it->second;
      row.seen = true;
      if (row.modified != f.modified) {
        auto id = write_row(c,
                            "UPDATE files SET file_name = ?1, file_size = ?2, file_type = ?3, modified_at = ?4 "
                            "WHERE file_path = ?5 AND source = ?6 AND device_id = ?7 RETURNING id",
                            f.name, static_cast<int64_t>(f.size), f.kind, f.modified, row.catalogue_path, source,
                            device_id);
        if (id) {
          ++r.written;
          r.touched.push_back({&f, row.catalogue_path});
          r.stale_thumbnails.push_back(row.catalogue_path);
        }
      }
    } else {
      // The phone path, or when another row holds it (another phone of this model), the qualified path.
      std::string path = f.path;
      auto id = insert_row(c, f, path, source, device_id);
      if (!id) {
        path = qualified_phone_path(device_id, f.path);
        id = insert_row(c, f, path, source, device_id);
      }
      if (id) {
        ++r.written;
        r.touched.push_back({&f, std::move(path)});
      }
    }
    if ((i + 1) % kSyncBatch == 0 || i + 1 == files.size())
      app.emit("phone-scan:progress", PhoneScanProgress{r.written, total});
  }
  if (!may_delete) return r;
  for (auto& [phone_path, row] : known) {
    if (row.seen) continue;
    try {
      if (remove_file_rows_where(c, "file_path = ?1 AND source = ?2 AND device_id = ?3", row.catalogue_path, source,
                                 device_id)
              .empty())
        continue;
    } catch (const DbError&) {
      continue;  // a failed statement of the sync is skipped, like the others
    }
    ++r.written;
    r.stale_thumbnails.push_back(row.catalogue_path);
  }
  return r;
}

// Reads the EXIF of the new or changed pictures from their first 256 KiB; their embedded previews
// become thumbnails. Yields the phone to interactive thumbnail jobs before every file.
std::vector<std::pair<std::string, ExifInfo>> exif_pass(PhoneConnection& phone, const std::vector<Touched>& touched,
                                                        const ThumbnailManager* manager, const AppHandle& app) {
  std::vector<const Touched*> pictures;
  for (const auto& t : touched)
    if (t.file->kind == wire_name(FileClass::Image)) pictures.push_back(&t);
  std::vector<std::pair<std::string, ExifInfo>> found;
  const uint64_t m = pictures.size();
  for (uint64_t i = 0; i < m; ++i) {
    const Touched& t = *pictures[i];
    std::optional<std::string> head;
    {
      auto hold = take_phone_for_background(app);
      head = phone.read_head(t.file->object_id, kPhoneExifHeadBytes);
    }
    if (head && !head->empty()) {
      if (auto exif = read_exif(MemorySource(*head))) found.emplace_back(t.catalogue_path, std::move(*exif));
      if (manager)
        if (auto preview = upright_preview(*head)) store_thumbnail_bytes(*manager, t.catalogue_path, *preview);
    }
    app.emit("phone-scan:thumb-progress", PhoneScanProgress{i + 1, m});
  }
  return found;
}

}  // namespace

// The exif_data rows of the pass, from the files rows of this phone: a path without one writes nothing.
void write_phone_exif_rows(Database& db, const std::vector<std::pair<std::string, ExifInfo>>& rows,
                     const std::string& source, const std::string& device_id) {
  if (rows.empty()) return;
  try {
    auto w = db.write_lock();
    in_transaction(*w, [&] {
      for (const auto& [path, e] : rows) {
        auto u32 = [](const std::optional<uint32_t>& v) { return v ? std::optional<int64_t>(*v) : std::nullopt; };
        write_row(*w,
                  "INSERT OR REPLACE INTO exif_data (file_id, taken_at, camera_model, focal_length, aperture, iso, "
                  "width, height, gps_lat, gps_lng) SELECT id, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11 FROM files "
                  "WHERE file_path = ?1 AND source = ?2 AND device_id = ?12 RETURNING file_id",
                  path, source, e.taken_at, e.camera_model, e.focal_length, e.aperture, u32(e.iso), u32(e.width),
                  u32(e.height), e.gps_lat, e.gps_lng, device_id);
      }
    });
  } catch (const std::exception& e) {
    report_error(std::string("[phone] EXIF rows not written: ") + e.what());
  }
}

void scan_phone(const std::string& device_id, const std::string& model, Database& db, const AppHandle& app) {
  const std::string source = phone_source_name(model);
  std::shared_ptr<PhoneConnection> phone;
  try {
    phone = open_phone(app, device_id);
  } catch (const std::exception& e) {
    app.emit("phone-scan:error", PhoneScanError{e.what()});
    return;
  }

  std::vector<PhoneFile> files;
  uint64_t counter = 0;
  PhoneWalkResult walk = walk_phone_objects(*phone, phone->root(), "", files, app, counter);
  if (walk.error) {
    app.emit("phone-scan:error", PhoneScanError{"读取手机文件列表失败: " + *walk.error});
    return;
  }
  const bool root_unlisted = std::find(walk.unlisted.begin(), walk.unlisted.end(), "") != walk.unlisted.end();
  if (files.empty() && root_unlisted) {
    // No storage (a locked phone) or a root listing that broke off: its files cannot be seen.
    app.emit("phone-scan:error", PhoneScanError{kPhoneLockedText});
    return;
  }

  auto manager = app.state<ThumbnailManager>();
  SyncResult sync;
  {
    auto w = db.write_lock();
    std::unordered_map<std::string, KnownRow> known;
    try {
      known = rows_before(*w, source, device_id);
    } catch (const DbError& e) {
      app.emit("phone-scan:error", PhoneScanError{std::string("读取已有记录失败: ") + e.what()});
      return;
    }
    std::optional<Transaction> tx;
    try {
      tx.emplace(*w);
    } catch (const DbError& e) {
      app.emit("phone-scan:error", PhoneScanError{std::string("事务开启失败: ") + e.what()});
      return;
    }
    try {
      sync = sync_rows(*w, files, known, walk.complete, source, device_id, app);
      tx->commit();
    } catch (const std::exception& e) {
      tx->rollback();
      app.emit("phone-scan:error", PhoneScanError{std::string("保存手机文件失败: ") + e.what()});
      return;
    }
  }
  if (manager)
    for (const auto& p : sync.stale_thumbnails) remove_cached_thumbnail(p, manager->cache_dir);

  write_phone_exif_rows(db, exif_pass(*phone, sync.touched, manager.get(), app), source, device_id);

  std::vector<PhoneVideo> videos;
  for (const auto& t : sync.touched)
    if (t.file->kind == wire_name(FileClass::Video)) videos.push_back({t.catalogue_path, t.file->object_id});

  app.emit("phone-scan:done", PhoneScanDone{sync.written, source});

  if (!videos.empty()) {
    try {
      start_background("phone", "video thumbnails", [app, device_id, videos = std::move(videos), source, dir = data_dir()] {
        phone_thumbnail_worker(app, device_id, videos, source, dir);
      });
    } catch (const std::exception& e) {
      // "phone-scan:done" has gone out; no error event may follow it.
      report_error(std::string("[phone] video thumbnail thread not started: ") + e.what());
    }
  }

  try {
    settings::put(db, "last_scan_phone", now_local_text());
  } catch (const std::exception&) {
  }
}

void install_phone_scanning(const AppHandle& app) {
  set_phone_scanner(app, scan_phone);
  set_phone_thumbnail_runner(app, queue_phone_thumbnail_job);
}

}  // namespace kolvanet
