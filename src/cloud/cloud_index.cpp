#include "cloud/cloud_index.h"

#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/background.h"
#include "base/errors.h"
#include "cloud/cloud_reply.h"
#include "cloud/cloud_state.h"
#include "base/vocabulary.h"
#include "cloud/credentials.h"
#include "db/file_rows.h"
#include "thumbnail/thumbnail_cache.h"

namespace kolvanet {

namespace {

// A stored row lies below a failed part of the listing.
bool below_gap(const std::string& path, const std::vector<std::string>& gaps) {
  for (const auto& g : gaps)
    if (path.compare(0, g.size(), g) == 0) return true;
  return false;
}

std::unordered_map<std::string, std::string> read_stored_rows(Database& db, const std::string& source) {
  std::unordered_map<std::string, std::string> stored;
  try {
    auto c = db.conn();
    auto st = c->prepare("SELECT file_path, modified_at FROM files WHERE source = ?1");
    st.bind(1, source);
    while (st.step()) {
      if (st.is_null(0) || st.is_null(1)) continue;
      stored.emplace(st.text(0), st.text(1));
    }
  } catch (const std::exception& e) {
    throw CommandError(db_error_text(e));
  }
  return stored;
}

// The row of this source with the path, updated in place; else a new row. A path held by another
// source's row is left alone: drive paths and provider keys share one name space.
void upsert_row(Connection& w, const ChangeRecord& r, const std::string& source) {
  auto up = w.prepare(
      "UPDATE files SET file_name = ?2, file_size = ?3, file_type = ?4, source_type = 'cloud', modified_at = ?5 "
      "WHERE file_path = ?1 AND source = ?6 RETURNING id");
  up.bind_all(r.file_path, r.file_name, static_cast<int64_t>(r.file_size), r.file_type, r.modified_at, source);
  if (up.step()) {
    up.run();
    return;
  }
  auto ins = w.prepare(
      "INSERT OR IGNORE INTO files (file_path, file_name, file_size, file_type, source, source_type, modified_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 'cloud', ?6)");
  ins.bind_all(r.file_path, r.file_name, static_cast<int64_t>(r.file_size), r.file_type, source, r.modified_at);
  ins.run();
}

}  // namespace

void emit_cloud_progress(const AppHandle& app, uint64_t current, uint64_t total, const std::string& phase) {
  app.emit("cloud-index:progress", CloudIndexProgress{current, total, phase});
}

std::vector<ChangeRecord> write_cloud_listing(Database& db, const AppHandle& app, const CloudIndexSpec& spec,
                                              const CloudListing& listing) {
  bool has_file = false;
  for (const auto& e : listing.entries)
    if (!e.is_dir) has_file = true;
  if (!has_file && listing.failed()) throw CommandError(listing.first_failure);

  auto stored = read_stored_rows(db, spec.source);

  // A file listed twice (a search result that the walk finds again) is one change: its last listing,
  // which is what writing both in turn would leave.
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < listing.entries.size(); ++i)
    if (!listing.entries[i].is_dir) last[listing.entries[i].path] = i;
  std::vector<ChangeRecord> changes;
  for (size_t i = 0; i < listing.entries.size(); ++i) {
    const CloudFile& e = listing.entries[i];
    if (e.is_dir || last[e.path] != i) continue;
    std::string type = spec.file_type(e);
    auto it = stored.find(e.path);
    if (it != stored.end() && it->second == e.modified_at) continue;
    changes.push_back({e.path, e.name, e.size, std::move(type), e.modified_at});
  }

  // Vanished rows, but never below a part of the listing that failed.
  std::vector<std::string> vanished;
  if (!listing.incomplete) {
    for (const auto& [path, _] : stored)
      if (!last.count(path) && !below_gap(path, listing.gaps)) vanished.push_back(path);
  }
  if (!vanished.empty()) {
    try {
      auto w = db.write_lock();
      in_transaction(*w, [&] {
        for (const auto& path : vanished) {
          try {
            remove_file_rows_where(*w, "file_path = ?1 AND source = ?2", path, spec.source);
          } catch (const DbError&) {
            // One row that cannot be deleted does not keep the others.
          }
        }
      });
    } catch (const std::exception& e) {
      throw CommandError(db_error_text(e));
    }
    if (spec.thumbnails)
      for (const auto& path : vanished) remove_cached_thumbnail(path, spec.thumbnails->cache_dir);
  }

  emit_cloud_progress(app, 0, 0, kWritingPhase);
  const uint64_t total = changes.size();
  for (size_t start = 0; start < changes.size(); start += kCloudBatch) {
    size_t end = std::min(changes.size(), start + kCloudBatch);
    try {
      auto w = db.write_lock();
      in_transaction(*w, [&] {
        for (size_t i = start; i < end; ++i) {
          try {
            upsert_row(*w, changes[i], spec.source);
          } catch (const DbError&) {
            // A row that cannot be written is skipped; the batch goes on.
          }
        }
      });
    } catch (const std::exception& e) {
      throw CommandError(db_error_text(e));
    }
    emit_cloud_progress(app, end, total, kWritingPhase);
  }
  return changes;
}

CloudIndexDone cloud_done(const std::string& source, const CloudRunOutcome& outcome) {
  CloudIndexDone d;
  d.current = d.total = outcome.written;
  d.source = source;
  d.failed_folders = outcome.failed_parts;
  d.complete = outcome.failed_parts == 0;
  d.phase = d.complete ? kDonePhase
                       : std::string(kIncompletePhase) + "：" + std::to_string(outcome.failed_parts) +
                             " 个文件夹无法读取，其中的文件未被删除";
  return d;
}

CloudIndexDone cloud_failed(const std::string& source, const std::string& error) {
  CloudIndexDone d;
  d.source = source;
  d.phase = std::string(kFailedPhase) + "，未删除任何文件";
  d.error = error;
  return d;
}

void start_cloud_run(const AppHandle& app, const std::string& source, std::function<CloudRunOutcome()> run) {
  auto& state = app.shared<CloudState>();
  {
    std::lock_guard lock(state.runs_mutex);
    if (!state.running.insert(source).second) throw CommandError(source + "正在索引中，请等待本次索引结束");
  }
  auto release = [&state, source] {
    std::lock_guard lock(state.runs_mutex);
    state.running.erase(source);
  };
  try {
    start_background("cloud", "cloud-index", [app, source, run = std::move(run), release] {
      CloudIndexDone done;
      try {
        done = cloud_done(source, run());
      } catch (const std::exception& e) {
        done = cloud_failed(source, safe_text(e.what(), 1000));
      } catch (...) {
        done = cloud_failed(source, "未知错误");
      }
      release();
      app.emit("cloud-index:done", done);
    });
  } catch (const std::exception& e) {
    release();
    throw CommandError(e.what());
  }
}

std::vector<CloudThumbJob> cloud_thumb_jobs(const CloudListing& listing, const std::vector<std::string>& prefixes) {
  std::vector<CloudThumbJob> jobs;
  for (const auto& e : listing.entries) {
    if (e.is_dir) continue;
    bool wanted = false;
    for (const auto& p : prefixes)
      if (e.mime_type.compare(0, p.size(), p) == 0) wanted = true;
    if (!wanted) continue;
    auto it = listing.thumbs.find(e.path);
    if (it == listing.thumbs.end()) continue;
    jobs.push_back({e.path, it->second});
  }
  return jobs;
}

void drop_changed_thumbnails(const std::vector<ChangeRecord>& changes, const ThumbnailManager& thumbnails) {
  for (const auto& c : changes)
    if (c.file_type == wire_name(FileClass::Image) || c.file_type == wire_name(FileClass::Video))
      remove_cached_thumbnail(c.file_path, thumbnails.cache_dir);
}

void store_final_credential(Database& db, const char* credential_key, const std::string& credential) {
  auto w = db.write_lock();
  try {
    store_credential(*w, credential_key, credential);
  } catch (const std::exception&) {
  }
}

void record_cloud_scan_time(Database& db, const std::string& source) { write_final_keys(db, source, nullptr, {}); }

void write_final_keys(Database& db, const std::string& source, const char* credential_key,
                      const std::optional<std::string>& credential) {
  auto w = db.write_lock();
  if (credential_key && credential) {
    try {
      store_credential(*w, credential_key, *credential);
    } catch (const std::exception&) {
    }
  }
  try {
    w->execute("INSERT OR REPLACE INTO key_value (key, value) VALUES (?1, datetime('now'))", "last_scan_" + source);
  } catch (const std::exception&) {
  }
}

}  // namespace kolvanet
