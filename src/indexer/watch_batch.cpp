#include "indexer/watch_batch.h"

#include "db/file_rows.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "base/local_time.h"
#include "base/error_report.h"
#include "db/settings.h"
#include "indexer/file_scanner.h"
#include "indexer/path_filter.h"
#include "indexer/scan_thumbnails.h"
#include "platform/data_dir.h"
#include "platform/drive_table.h"
#include "platform/held_file.h"
#include "base/utf8.h"
#include "thumbnail/thumbnail_cache.h"

namespace kolvanet {

namespace {

const std::string kDriveSuffix = "盘";

// What the batch does with one path, decided before the write lock is taken.
struct Step {
  enum class Kind {
    Write,        // a regular file: upsert its row and EXIF record
    Remove,       // gone: its row and the rows below it go
    RemoveExact,  // there, but not a regular file (a folder …): a row of that exact path goes
  };
  Kind kind = Kind::Write;
  char letter = 0;
  std::string text;  // the catalogue path
  ScannedFile file;
  std::string source;
  const char* source_type = "";
  bool applied = false;
};

struct Removed {
  int64_t id;
  std::string path;
};

bool indexing_enabled(Connection& c) {
  auto v = settings::get(c, "auto_index");
  return !v || *v == "1";
}

std::set<char> letter_set(const std::vector<std::string>& letters) {
  std::set<char> out;
  for (const auto& l : letters) out.insert(l[0]);
  return out;
}

// A link counts as the file it points to only when that file lies on the link's own drive.
bool link_to_file_on_drive(const std::string& path, char letter, const std::vector<Drive>& drives,
                           struct stat& target) {
  if (::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return false;
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  if (ec) return false;
  auto d = drive_containing(drives, real);
  return d && d->letter == letter;
}

// True when the row of the path already describes the file as it is (nothing to do).
bool row_is_current(Database& db, const std::string& text, const struct stat& st, const std::string& source,
                    const char* source_type, const std::string& modified_at) {
  try {
    auto c = db.conn();
    auto q = c->prepare("SELECT file_size, modified_at, source, source_type FROM files WHERE file_path = ?1");
    q.bind(1, text);
    if (!q.step()) return false;
    return q.int64(0) == static_cast<int64_t>(st.st_size) && q.opt_text(1) == modified_at && q.text(2) == source &&
           q.text(3) == source_type;
  } catch (const std::exception&) {
    return false;
  }
}

struct Plan {
  std::vector<Step> steps;
  PendingPaths later;
};

// Looks at every pending path on disk and does the slow work (EXIF, thumbnails) without any lock.
Plan plan_batch(Database& db, const PendingPaths& pending, const std::set<char>& letters,
                const std::filesystem::path& thumbnails_dir, const WatchClock& clock) {
  Plan plan;
  const auto drives = current_drives();
  const auto exe_dir = executable_dir();
  const auto data = absolute_data_dir();
  CacheScanThumbnails thumbs(thumbnails_dir);

  for (const auto& path : pending) {
    // The drive table, not the path's text, says which source a path belongs to.
    auto drive = drive_containing(drives, path);
    if (!drive || !letters.count(drive->letter)) continue;
    if (path_starts_with(drive->root, path)) continue;  // the drive root itself, or above it
    if (is_app_path(path, exe_dir, data) || is_skipped_path(path, drive->root, drive->letter == 'C')) continue;
    Step s;
    s.letter = drive->letter;
    s.text = sanitize_utf8(path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      // Rows go only for a path that is certainly gone from a drive that is still there: an
      // unreadable path or an unplugged drive costs nothing.
      int err = errno;
      // A file a deletion has set aside for a moment is looked at again later: it may be put back.
      if (is_set_aside_now(path)) {
        plan.later.insert(path);
        continue;
      }
      struct stat root_st {};
      if ((err == ENOENT || err == ENOTDIR) && ::stat(drive->root.c_str(), &root_st) == 0) {
        s.kind = Step::Kind::Remove;
        plan.steps.push_back(std::move(s));
      }
      continue;
    }
    bool regular = S_ISREG(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      struct stat target {};
      if (link_to_file_on_drive(path, drive->letter, drives, target)) {
        st = target;
        regular = true;
      }
    }
    if (!regular) {
      s.kind = Step::Kind::RemoveExact;
      plan.steps.push_back(std::move(s));
      continue;
    }
    // A file still being written waits until it has been quiet for kSettleAge, so that its EXIF
    // record and thumbnail are made from the finished file.
    auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(
                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    auto age = clock.wall() - mtime;
    if (age >= std::chrono::seconds(0) && age < kSettleAge) {
      plan.later.insert(path);
      continue;
    }
    s.source = std::string(1, drive->letter) + kDriveSuffix;
    s.source_type = watch_source_type(drive->kind);
    if (row_is_current(db, s.text, st, s.source, s.source_type, local_time_text(st.st_mtim.tv_sec))) continue;
    s.file = make_scanned_file(path, st);
    const FileClass cls = s.file.file_class;
    if (cls == FileClass::Image || cls == FileClass::Video) {
      thumbs.remove(s.file.file_path);
      if (cls == FileClass::Image) thumbs.picture(s.file.file_path);
      else thumbs.video(s.file.file_path);
    }
    plan.steps.push_back(std::move(s));
  }
  return plan;
}

// Deletes the row of `text` and, when `below`, the rows under it on the same drive.
void remove_rows(Connection& c, const std::string& text, bool below, char letter, const std::vector<Drive>& drives,
                 std::vector<Removed>& removed) {
  std::vector<Removed> found;
  {
    auto q = c.prepare("SELECT id FROM files WHERE file_path = ?1");
    q.bind(1, text);
    if (q.step()) found.push_back({q.int64(0), text});
  }
  if (below) {
    // Every path that starts with text + "/": the range ["text/", "text0"), '0' following '/'.
    auto q = c.prepare("SELECT id, file_path FROM files WHERE file_path >= ?1 AND file_path < ?2");
    q.bind(1, text + "/");
    q.bind(2, text + "0");
    while (q.step()) {
      std::string p = q.text(1);
      auto d = drive_containing(drives, p);
      if (d && d->letter == letter) found.push_back({q.int64(0), std::move(p)});
    }
  }
  for (auto& r : found) {
    if (remove_file_row(c, r.id)) {
      removed.push_back(std::move(r));
    }
  }
}

}  // namespace

const char* watch_source_type(DriveKind kind) {
  if (kind == DriveKind::Removable) return wire_name(SourceType::Usb).data();
  if (kind == DriveKind::Fixed) return wire_name(SourceType::Local).data();
  return "";
}

const WatchClock& system_watch_clock() {
  static const WatchClock clock;
  return clock;
}

std::vector<std::string> watched_drive_letters(const std::vector<std::string>& keys) {
  static const std::string prefix = "last_scan_";
  std::vector<std::string> out;
  for (const auto& k : keys) {
    if (k.size() != prefix.size() + 1 + kDriveSuffix.size() || k.compare(0, prefix.size(), prefix) != 0) continue;
    char c = k[prefix.size()];
    if (c < 'A' || c > 'Z' || k.compare(prefix.size() + 1, std::string::npos, kDriveSuffix) != 0) continue;
    out.emplace_back(1, c);
  }
  return out;
}

std::vector<std::string> load_watch_roots(Connection& c) {
  std::vector<std::string> keys;
  try {
    auto q = c.prepare("SELECT key FROM key_value WHERE key LIKE 'last_scan_%'");
    while (q.step())
      if (!q.is_null(0)) keys.push_back(q.text(0));
  } catch (const std::exception&) {
  }
  return watched_drive_letters(keys);
}

std::vector<std::string> load_watch_roots(Database& db) {
  try {
    auto c = db.conn();
    return load_watch_roots(*c);
  } catch (const std::exception&) {
    return {};
  }
}

PendingPaths apply_watch_changes(const AppHandle& app, Database& db, const PendingPaths& pending,
                                 const std::filesystem::path& thumbnails_dir, const WatchClock& clock) {
  {
    auto c = db.conn();
    if (!indexing_enabled(*c)) return {};  // switched off: these changes are dropped
  }
  const auto letters = letter_set(load_watch_roots(db));
  if (letters.empty()) return {};
  Plan plan = plan_batch(db, pending, letters, thumbnails_dir, clock);
  const auto drives = current_drives();

  bool changed = false;
  for (size_t i = 0; i < plan.steps.size(); i += kScanBatchSize) {
    const size_t end = std::min(plan.steps.size(), i + kScanBatchSize);
    std::vector<Removed> removed;
    bool chunk_changed = false;
    bool enabled = true;
    std::optional<WriteGuard> w;
    try {
      w.emplace(db.write_lock());
    } catch (const std::exception& e) {
      report_error(std::string("[watcher] process lock error: ") + e.what());
      break;
    }
    try {
      // Read again under the lock: a source removed or indexing switched off meanwhile wins.
      enabled = indexing_enabled(**w);
      const auto now_letters = letter_set(load_watch_roots(**w));
      if (enabled) {
        in_transaction(**w, [&] {
          for (size_t k = i; k < end; ++k) {
            Step& s = plan.steps[k];
            if (!now_letters.count(s.letter)) continue;
            try {
              if (s.kind == Step::Kind::Write) {
                chunk_changed = true;
                upsert_scanned_file(**w, s.file, s.source, s.source_type);
              } else {
                size_t before = removed.size();
                remove_rows(**w, s.text, s.kind == Step::Kind::Remove, s.letter, drives, removed);
                if (s.kind == Step::Kind::Remove || removed.size() > before) chunk_changed = true;
              }
              s.applied = true;
            } catch (const DbError&) {
              if (!(*w)->in_transaction()) throw;  // the transaction itself is gone
            }
          }
        });
      }
    } catch (const std::exception& e) {
      report_error(std::string("[watcher] write failed: ") + e.what());
      for (size_t k = i; k < end; ++k) plan.steps[k].applied = false;
      continue;
    }
    w.reset();
    if (!enabled) break;
    changed = changed || chunk_changed;
    for (const auto& r : removed) {
      app.emit("file:deleted", r.id);
      remove_cached_thumbnail(r.path, thumbnails_dir);
    }
  }

  // Thumbnails of vanished paths go; those made for files that were not written go too.
  for (const auto& s : plan.steps) {
    if (s.kind == Step::Kind::Remove && s.applied) remove_cached_thumbnail(s.text, thumbnails_dir);
    if (s.kind == Step::Kind::Write && !s.applied) remove_cached_thumbnail(s.file.file_path, thumbnails_dir);
  }
  if (changed) app.emit("files:changed", true);
  return plan.later;
}

}  // namespace kolvanet
