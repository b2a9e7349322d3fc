/*
 * Turns a drive listing into catalogue changes and runs that work in the background.
 * start_cloud_run admits one run per source, hands it a stop mark and reports its end as one done
 * event. A run compares the listing with the rows read earlier, removes vanished rows, then writes
 * new or changed ones in batches. Rows are keyed by the drive's mark plus the provider's key,
 * while listings, gaps and StoredKeys use the bare key, so the mark is added or cut where the two
 * meet. Database writes of a run take their lock through its stop mark.
 */
#include "cloud/cloud_index.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/background.h"
#include "base/error_report.h"
#include "base/errors.h"
#include "base/vocabulary.h"
#include "cloud/cloud_reply.h"
#include "cloud/credentials.h"
#include "db/file_rows.h"
#include "thumbnail/thumbnail_cache.h"

namespace kolvanet {

std::optional<std::string_view> cloud_key_mark(std::string_view source) {
  // Every source named here has a mark; the row migration below relies on that when it
  // dereferences the answer for these three names unchecked.
  if (source == kBaiduSource) return kBaiduKeyMark;
  if (source == kAliSource) return kAliKeyMark;
  if (source == kWeiyunSource) return kWeiyunKeyMark;
  return std::nullopt;
}

StoredKeys::StoredKeys(std::vector<std::string> keys) : keys_(std::move(keys)) {
  // would_remove searches by bisection and needs this order.
  std::sort(keys_.begin(), keys_.end());
}

bool StoredKeys::would_remove(std::string_view prefix, const std::unordered_set<std::string>& listed) const {
  // In sorted order all keys with the prefix stand together, starting at the first key not less
  // than it. The loop can stop at the first key without the prefix.
  auto it = std::lower_bound(keys_.begin(), keys_.end(), prefix);
  while (it != keys_.end() && std::string_view(*it).starts_with(prefix)) {
    const std::string_view rest = std::string_view(*it).substr(prefix.size());
    const size_t slash = rest.find('/');
    // For prefix "/a/", the key "/a/b/c.txt" leaves "b/c.txt" and the child "b". A key directly in
    // the folder has no further slash, so npos keeps the whole rest.
    const std::string child(rest.substr(0, slash));
    if (!listed.count(child)) return true;
    if (slash == std::string_view::npos) {
      ++it;
    } else {
      // Past every key below this child: the next key after "<prefix><child>/…" sorts at or after
      // "<prefix><child>0" ("0" follows "/").
      it = std::lower_bound(it, keys_.end(), std::string(prefix) + child + "0");
    }
  }
  return false;
}

namespace {

// A stored key lies below a failed part of the listing.
bool below_gap(std::string_view key, const std::vector<std::string>& gaps) {
  // Gaps are compared with provider keys, without the mark. A directory gap ends in "/", so
  // "/a/b/" covers "/a/b/c" but not "/a/bc".
  for (const auto& g : gaps)
    if (key.starts_with(g)) return true;
  return false;
}

// The row of this source with the path, updated in place; else a new row. A path held by another
// source's row is left alone: drive paths and provider keys share one name space.
void upsert_row(Connection& w, const ChangeRecord& r, const std::string& source) {
  // RETURNING id makes a hit visible as a result row; without one the insert below is tried.
  // Updating in place keeps the row's id, which a delete and insert would not promise.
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

StoredRows read_cloud_rows(Database& db, const std::string& source) {
  StoredRows stored;
  try {
    auto c = db.conn();
    auto st = c->prepare("SELECT file_path, modified_at FROM files WHERE source = ?1");
    st.bind(1, source);
    while (st.step()) {
      // A row with a null path or time stays out of the comparison: it is never counted as
      // vanished, and its file, if listed, counts as changed.
      if (st.is_null(0) || st.is_null(1)) continue;
      stored.emplace(st.text(0), st.text(1));
    }
  } catch (const std::exception& e) {
    throw CommandError(db_error_text(e));
  }
  return stored;
}

StoredKeys stored_keys(const StoredRows& rows, std::string_view mark) {
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (const auto& [path, _] : rows) keys.emplace_back(cloud_key_of(mark, path));
  return StoredKeys(std::move(keys));
}

std::vector<ChangeRecord> write_cloud_listing(Database& db, const AppHandle& app, const CloudIndexSpec& spec,
                                              const CloudListing& listing, const StoredRows& stored,
                                              const CloudStopMark& stop) {
  bool has_file = false;
  for (const auto& e : listing.entries)
    if (!e.is_dir) has_file = true;
  // A listing without files that also had a failure proves nothing about the drive, so the run
  // ends before any write. Without a failure, an empty listing is believed and the stored rows are
  // removed.
  if (!has_file && listing.failed()) throw CommandError(listing.first_failure);

  // A file listed twice (a search result that the walk finds again) is one change: its last listing,
  // which is what writing both in turn would leave. Each file's catalogue path is made once.
  std::vector<std::string> paths(listing.entries.size());
  // The keys are views into the strings of `paths`, which is sized in advance and must not be
  // resized or have an entry rewritten while this map is used.
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < listing.entries.size(); ++i)
    if (!listing.entries[i].is_dir) {
      paths[i] = cloud_catalogue_path(spec.mark, listing.entries[i].path);
      last[paths[i]] = i;
    }
  std::vector<ChangeRecord> changes;
  for (size_t i = 0; i < listing.entries.size(); ++i) {
    const CloudFile& e = listing.entries[i];
    // A file listed at positions 2 and 7 has 7 in `last`, so position 2 is passed over and only
    // the later listing can become a change.
    if (e.is_dir || last[paths[i]] != i) continue;
    auto it = stored.find(paths[i]);
    // The time text alone decides: a stored row with equal text is left as it is, without a look
    // at name or size.
    if (it != stored.end() && it->second == e.modified_at) continue;
    changes.push_back({paths[i], e.name, e.size, spec.file_type(e), e.modified_at});
  }

  // Vanished rows, but never below a part of the listing that failed.
  std::vector<std::string> vanished;
  // With opaque ids a failed part cannot be matched to its rows, so any missing row might belong
  // to it and none is removed. `last` holds files only, so a stored path now listed as a folder
  // does count as vanished.
  if (!listing.incomplete) {
    for (const auto& [path, _] : stored)
      if (!last.count(path) && !below_gap(cloud_key_of(spec.mark, path), listing.gaps)) vanished.push_back(path);
  }
  if (!vanished.empty()) {
    try {
      auto w = stop.write_lock(db);
      in_transaction(*w, [&] {
        for (const auto& path : vanished) {
          try {
            remove_file_rows_where(*w, "file_path = ?1 AND source = ?2", path, spec.source);
          } catch (const DbError&) {
            // One row that cannot be deleted does not keep the others.
          }
        }
      });
    } catch (const DbError& e) {
      throw CommandError(db_error_text(e));
    }
    // Reached only once the transaction has ended without throwing, so a removal that failed as a
    // whole leaves the cached pictures in place.
    if (spec.thumbnails)
      for (const auto& path : vanished) remove_cached_thumbnail(path, spec.thumbnails->cache_dir);
  }

  emit_cloud_progress(app, 0, 0, kWritingPhase);
  const uint64_t total = changes.size();
  // Each batch takes the write lock anew and commits by itself, so other writers get a turn
  // between batches and earlier batches survive a later failure. With a batch of 100, 250 changes
  // would go as 0–99, 100–199 and 200–249.
  for (size_t start = 0; start < changes.size(); start += kCloudBatch) {
    size_t end = std::min(changes.size(), start + kCloudBatch);
    try {
      auto w = stop.write_lock(db);
      in_transaction(*w, [&] {
        for (size_t i = start; i < end; ++i) {
          try {
            upsert_row(*w, changes[i], spec.source);
          } catch (const DbError&) {
            // A row that cannot be written is skipped; the batch goes on.
          }
        }
      });
    } catch (const DbError& e) {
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
  d.skipped_entries = outcome.skipped_entries;
  // Either count alone makes the run incomplete, since skipped entries also mean that part of the
  // drive is not represented.
  d.complete = outcome.failed_parts == 0 && outcome.skipped_entries == 0;
  if (d.complete) {
    d.phase = kDonePhase;
  } else {
    d.phase = std::string(kIncompletePhase) + "：" + std::to_string(outcome.failed_parts) +
              " 个文件夹无法完整读取，其中的文件未被删除";
    if (outcome.skipped_entries)
      d.phase += "（" + std::to_string(outcome.skipped_entries) + " 个条目无法识别，已跳过）";
  }
  return d;
}

CloudIndexDone cloud_failed(const std::string& source, const std::string& error) {
  CloudIndexDone d;
  // The counts stay 0 and `complete` stays false, their defaults; only `error` tells this result
  // from an incomplete run.
  d.source = source;
  d.phase = std::string(kFailedPhase) + "，未删除任何文件";
  d.error = error;
  return d;
}

void start_cloud_run(const AppHandle& app, const std::string& source,
                     std::function<CloudRunOutcome(const CloudStopMark&)> run) {
  auto& state = app.shared<CloudState>();
  // Taken before the run counts as running: a removal from then on stops it.
  const CloudStopMark stop(app, source);
  uint64_t number = 0;
  {
    std::lock_guard lock(state.runs_mutex);
    number = ++state.runs_started;
    // emplace changes nothing when the source already has an entry, so a second start is refused
    // and the running one keeps its number.
    if (!state.running.emplace(source, number).second) throw CommandError(source + "正在索引中，请等待本次索引结束");
  }
  // A removal may have let a new run of the drive start meanwhile: only this run's own entry goes.
  auto release = [&state, source, number] {
    std::lock_guard lock(state.runs_mutex);
    // If run 4 was removed and run 5 has begun, run 4 finds 5 here and leaves the entry, which
    // still guards the newer run.
    if (auto it = state.running.find(source); it != state.running.end() && it->second == number)
      state.running.erase(it);
  };
  try {
    // The task outlives this call, so it holds copies of the source, mark and run function. Both
    // catch clauses turn a failure into a done record, so the page hears of the end either way.
    start_background("cloud", "cloud-index", [app, source, stop, run = std::move(run), release] {
      CloudIndexDone done;
      try {
        const CloudRunOutcome outcome = run(stop);
        if (outcome.skipped_entries)
          report_error("[cloud] " + source +
                       ": entries left out (names or values refused): " + std::to_string(outcome.skipped_entries));
        done = cloud_done(source, outcome);
      } catch (const std::exception& e) {
        done = cloud_failed(source, safe_text(e.what(), 1000));
      } catch (...) {
        done = cloud_failed(source, "未知错误");
      }
      // Released before the event, so that a listener starting the next run on "done" is not
      // refused by this run's entry.
      release();
      app.emit("cloud-index:done", done);
    });
  } catch (const std::exception& e) {
    // The task never started and cannot release the entry itself; left in place, it would block
    // the drive's next runs.
    release();
    throw CommandError(e.what());
  }
}

std::vector<CloudThumbJob> cloud_thumb_jobs(const CloudListing& listing, const std::vector<std::string>& prefixes,
                                            std::string_view mark) {
  std::vector<CloudThumbJob> jobs;
  for (const auto& e : listing.entries) {
    if (e.is_dir) continue;
    bool wanted = false;
    // compare looks only at the first p.size() characters: "image/png" matches "image/", a bare
    // "image" does not, and an empty type simply fails to match.
    for (const auto& p : prefixes)
      if (e.mime_type.compare(0, p.size(), p) == 0) wanted = true;
    if (!wanted) continue;
    // Addresses are looked up by the provider's bare key, while the job carries the marked path so
    // that its picture belongs to the catalogue row.
    auto it = listing.thumbs.find(e.path);
    if (it == listing.thumbs.end()) continue;
    jobs.push_back({cloud_catalogue_path(mark, e.path), it->second});
  }
  return jobs;
}

void drop_changed_thumbnails(const std::vector<ChangeRecord>& changes, const ThumbnailManager& thumbnails) {
  // A changed file keeps its path, so a picture cached under that path would go on showing the old
  // content.
  for (const auto& c : changes)
    if (c.file_type == wire_name(FileClass::Image) || c.file_type == wire_name(FileClass::Video))
      remove_cached_thumbnail(c.file_path, thumbnails.cache_dir);
}

void store_final_credential(Database& db, const char* credential_key, const std::string& credential,
                            const CloudStopMark& stop) {
  // Taken outside the try: whatever write_lock throws reaches the caller, while a credential that
  // cannot be stored does not fail a run whose rows are already written.
  auto w = stop.write_lock(db);
  try {
    store_credential(*w, credential_key, credential);
  } catch (const std::exception&) {
  }
}

void record_cloud_scan_time(Database& db, const std::string& source, const CloudStopMark& stop) {
  write_final_keys(db, source, nullptr, {}, stop);
}

void write_final_keys(Database& db, const std::string& source, const char* credential_key,
                      const std::optional<std::string>& credential, const CloudStopMark& stop) {
  // One lock covers both keys, and each write has its own try, so a credential that fails to store
  // does not keep the scan time from being recorded.
  auto w = stop.write_lock(db);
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

uint64_t move_cloud_rows_to_their_key_space(Database& db, const std::filesystem::path& cloud_thumbnails) {
  struct Moved {
    std::string from, to;
  };
  std::vector<Moved> moved;
  auto w = db.write_lock();
  in_transaction(*w, [&] {
    for (std::string_view source : {kBaiduSource, kAliSource, kWeiyunSource}) {
      // In UTF-8 U+E001 is EE 80 81, so raising the last byte gives EE 80 82 as the upper bound.
      // An old path such as "/a" starts with 2F and falls in the lower range.
      const std::string mark(*cloud_key_mark(source));
      std::string after_marked = mark;
      ++after_marked.back();  // the next private-use character: every marked path sorts below it
      // Two ranges of the (source, file_path) index: nothing to read once every row is marked.
      auto st = w->prepare("SELECT id, file_path, source_type FROM files WHERE source = ?1 AND file_path < ?2 "
                           "UNION ALL "
                           "SELECT id, file_path, source_type FROM files WHERE source = ?1 AND file_path >= ?3");
      st.bind_all(std::string(source), mark, after_marked);
      struct Row {
        int64_t id;
        std::string path;
      };
      // The rows are gathered before any update, because the updates change the very column that
      // the query ranges over.
      std::vector<Row> rows;
      while (st.step())
        if (!st.is_null(1) && !st.is_null(2) && st.text(2) == wire_name(SourceType::Cloud))
          rows.push_back({st.int64(0), st.text(1)});
      for (const auto& r : rows) {
        const std::string to = cloud_catalogue_path(mark, r.path);
        // If the marked path is already taken, the row keeps its old path; the change count is
        // then 0 and its thumbnail is not moved either.
        w->execute("UPDATE OR IGNORE files SET file_path = ?2 WHERE id = ?1", r.id, to);
        if (w->changes() == 0) continue;
        moved.push_back({r.path, to});
      }
    }
  });
  // Files move only after the transaction, so a rolled-back change leaves the cache matching the
  // rows. The error code is ignored: many paths may have no cached picture, and one failed rename
  // must not stop the others.
  std::error_code ec;
  for (const auto& m : moved)
    std::filesystem::rename(thumbnail_cache_path(cloud_thumbnails, m.from),
                            thumbnail_cache_path(cloud_thumbnails, m.to), ec);
  return moved.size();
}

}  // namespace kolvanet
