#include "indexer/file_scanner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/local_time.h"
#include "db/bulk_write.h"
#include "db/file_rows.h"
#include "base/file_class.h"
#include "indexer/path_filter.h"
#include "platform/trash.h"
#include "platform/data_dir.h"
#include "platform/drive_table.h"
#include "platform/memory_budget.h"
#include "platform/unix_io.h"
#include "thumbnail/thumbnail_builders.h"
#include "base/utf8.h"

namespace kolvanet {

namespace {

struct ScanProgress {
  uint64_t files_found = 0;
  KV_FIELDS(files_found)
};

// Folders and files the walk leaves out: program, system and build folders, and our own folders.
FileWalker::Prune make_prune(const std::filesystem::path& root) {
  auto c = find_drive(current_drives(), 'C');
  bool system_drive = c && std::filesystem::equivalent(c->root, root);
  std::filesystem::path exe_dir = executable_dir();
  std::filesystem::path data = data_dir();
  auto filter = std::make_shared<WalkFilter>(root, system_drive, exe_dir, data);
  return [filter](const std::string& path) { return filter->skipped(path); };
}

void bind_exif(Statement& st, const std::string& path, const ExifInfo& e) {
  st.bind(1, path);
  st.bind(2, e.taken_at);
  st.bind(3, e.camera_model);
  st.bind(4, e.focal_length);
  st.bind(5, e.aperture);
  auto u32 = [](const std::optional<uint32_t>& v) {
    return v ? std::optional<int64_t>(*v) : std::nullopt;
  };
  st.bind(6, u32(e.iso));
  st.bind(7, u32(e.width));
  st.bind(8, u32(e.height));
  st.bind(9, e.gps_lat);
  st.bind(10, e.gps_lng);
}

std::optional<int64_t> opt_u32(const std::optional<uint32_t>& v) {
  return v ? std::optional<int64_t>(*v) : std::nullopt;
}

// The EXIF row of a record whose files row has the given id.
void insert_exif_row(Connection& c, int64_t id, const ExifInfo& e) {
  auto ins = c.prepare(
      "INSERT OR REPLACE INTO exif_data (file_id, taken_at, camera_model, focal_length, aperture, iso, width, "
      "height, gps_lat, gps_lng) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  ins.bind_all(id, e.taken_at, e.camera_model, e.focal_length, e.aperture, opt_u32(e.iso), opt_u32(e.width),
               opt_u32(e.height), e.gps_lat, e.gps_lng);
  ins.run();
}

// The EXIF row and the four copied columns of one record. The row is inserted from the files row, so
// a path without a files row writes nothing.
void write_exif(Connection& c, const ScannedFile& f) {
  if (!f.exif) return;
  auto ins = c.prepare(
      "INSERT OR REPLACE INTO exif_data (file_id, taken_at, camera_model, focal_length, aperture, iso, width, "
      "height, gps_lat, gps_lng) SELECT id, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10 FROM files WHERE file_path = ?1");
  bind_exif(ins, f.file_path, *f.exif);
  ins.run();
  auto upd = c.prepare(
      "UPDATE files SET gps_lat = ?1, gps_lng = ?2, resolution_width = ?3, resolution_height = ?4 WHERE file_path = ?5");
  upd.bind_all(f.exif->gps_lat, f.exif->gps_lng, opt_u32(f.exif->width), opt_u32(f.exif->height), f.file_path);
  upd.run();
}

void make_thumbnail(const ScanContext& ctx, const ScannedFile& f) {
  if (f.file_class == FileClass::Image) ctx.thumbnails.picture(f.file_path);
  else if (f.file_class == FileClass::Video && ctx.source_type == wire_name(SourceType::Usb))
    ctx.thumbnails.video(f.file_path);
}

// The rows of a source as a rescan needs them: path → stored modification time, plus whether
// the walk met the file. Each folder's text is kept once and each row keeps its name (rows come in
// folder order, as scans write them), so a catalogue of a million files takes about 60 MB; names live
// in 1 MiB blocks (no regrowth copies) under an open-addressing index.
class KnownFiles {
 public:
  struct Entry {
    const char* name;
    int64_t mtime_key;  // the stored time's digits (time_text_key), -1 for none
    uint32_t folder;
    uint32_t name_len : 31;
    uint32_t seen : 1;
  };

  explicit KnownFiles(size_t expected) { entries_.reserve(expected); }

  void add(std::string_view path, int64_t mtime_key) {
    const auto [folder, name] = split(path);
    const uint32_t id = folder_id(folder, true);
    const char* at = store(name);
    entries_.push_back(Entry{at, mtime_key, id, static_cast<uint32_t>(name.size()), 0});
  }
  // Builds the index; call once after the last add.
  void index() {
    size_t cap = 16;
    while (cap < entries_.size() * 2) cap *= 2;
    slots_.assign(cap, kEmpty);
    for (uint32_t i = 0; i < entries_.size(); ++i) {
      size_t h = slot_of(entries_[i].folder, name(entries_[i])) & (cap - 1);
      while (slots_[h] != kEmpty) h = (h + 1) & (cap - 1);
      slots_[h] = i;
    }
  }
  // The entry of a path, or null.
  Entry* find(std::string_view path) {
    if (slots_.empty()) return nullptr;
    const auto [folder, leaf] = split(path);
    const uint32_t id = folder_id(folder, false);
    if (id == kEmpty) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t h = slot_of(id, leaf) & mask; slots_[h] != kEmpty; h = (h + 1) & mask) {
      Entry& e = entries_[slots_[h]];
      if (e.folder == id && name(e) == leaf) return &e;
    }
    return nullptr;
  }
  std::string path(const Entry& e) const { return folders_[e.folder] + std::string(name(e)); }
  std::vector<Entry>& entries() { return entries_; }

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFF;
  static constexpr size_t kBlock = 1 << 20;

  // The folder part (with its final slash) and the name of a path.
  static std::pair<std::string_view, std::string_view> split(std::string_view path) {
    const size_t slash = path.rfind('/');
    const size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
    return {path.substr(0, cut), path.substr(cut)};
  }
  static size_t slot_of(uint32_t folder, std::string_view name) {
    return std::hash<std::string_view>{}(name) ^ (uint64_t(folder) * 0x9E3779B97F4A7C15ull);
  }
  std::string_view name(const Entry& e) const { return {e.name, e.name_len}; }

  // The number of a folder text (consecutive paths mostly share theirs); kEmpty when unknown and not
  // to be created.
  uint32_t folder_id(std::string_view folder, bool create) {
    if (last_folder_ != kEmpty && folders_[last_folder_] == folder) return last_folder_;
    auto it = folder_ids_.find(folder);
    if (it != folder_ids_.end()) return last_folder_ = it->second;
    if (!create) return kEmpty;
    folders_.emplace_back(folder);
    last_folder_ = static_cast<uint32_t>(folders_.size() - 1);
    folder_ids_.emplace(folders_.back(), last_folder_);
    return last_folder_;
  }
  const char* store(std::string_view text) {
    if (blocks_.empty() || used_ + text.size() > block_size_) {
      block_size_ = std::max(kBlock, text.size());
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::copy(text.begin(), text.end(), at);
    used_ += text.size();
    return at;
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_size_ = 0, used_ = 0;
  std::deque<std::string> folders_;  // stable addresses: the map's keys view them
  std::unordered_map<std::string_view, uint32_t> folder_ids_;
  uint32_t last_folder_ = kEmpty;
  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;
};

}  // namespace

namespace {

// A picture file whose head is read in one go; bytes beyond it are read from the file. Opened like the
// metadata readers open files: without blocking, regular files only.
class PictureHead : public ByteSource {
 public:
  explicit PictureHead(const std::string& path) {
    struct stat st {};
    fd_ = open_regular_file(path, &st);
    if (!fd_) return;
    size_ = static_cast<uint64_t>(st.st_size);
    // One buffer per thread, never cleared: the read fills what is looked at.
    thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kPreviewHeadBytes);
    const ssize_t got = read_some(fd_.get(), buffer.get(), kPreviewHeadBytes);
    head_ = std::string_view(buffer.get(), got > 0 ? size_t(got) : 0);
  }

  bool is_open() const { return bool(fd_); }
  std::string_view head() const { return head_; }
  uint64_t size() const override { return size_; }
  bool read(uint64_t off, void* dst, size_t n) const override {
    if (!contains(off, n)) return false;
    if (off + n <= head_.size()) {
      std::memcpy(dst, head_.data() + off, n);
      return true;
    }
    return pread_full(fd_.get(), dst, n, off) == ssize_t(n);
  }

 private:
  UniqueFd fd_;
  uint64_t size_ = 0;
  std::string_view head_;
};

// The record of one file; `picture` reads a picture's EXIF (and may use its head for more).
template <typename Picture>
ScannedFile scanned_file(const std::string& path, const struct stat& st, Picture&& picture) {
  ScannedFile f;
  f.file_path = sanitize_utf8(path);
  auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  f.file_name = name.empty() ? "未知" : sanitize_utf8(name);
  f.file_size = static_cast<uint64_t>(st.st_size);
  f.file_class = file_class_of(path);
  f.modified_at = local_time_text(st.st_mtim.tv_sec);
  if (f.file_class == FileClass::Image) {
    picture(f);
  } else if (f.file_class == FileClass::Video) {
    if (auto t = read_video_creation_time(path)) {
      ExifInfo e;
      e.taken_at = *t;
      f.exif = e;
    }
  }
  return f;
}

}  // namespace

ScannedFile make_scanned_file(const std::string& path, const struct stat& st) {
  return scanned_file(path, st, [&](ScannedFile& f) { f.exif = read_exif(path); });
}

ScannedFile scan_file(const ScanContext& ctx, const std::string& path, const struct stat& st) {
  bool preview_made = false;
  ScannedFile f = scanned_file(path, st, [&](ScannedFile& rec) {
    PictureHead file(path);
    if (!file.is_open()) return;
    rec.exif = read_exif(static_cast<const ByteSource&>(file));
    if (rec.file_path != path) return;  // a path that is not text: the thumbnails look it up by its text
    ctx.thumbnails.picture_from_head(rec.file_path, file.head());
    preview_made = true;
  });
  if (!preview_made) make_thumbnail(ctx, f);
  return f;
}

void write_scan_batch(Database& db, const std::vector<ScannedFile>& records, const std::string& source,
                      const std::string& source_type) {
  auto w = db.write_lock();
  in_transaction(*w, [&] {
    for (const auto& f : records) {
      // A new row gets its four copied EXIF columns with its insert; a path already catalogued keeps
      // its row and has them (and its EXIF row) rewritten.
      const ExifInfo none;
      const ExifInfo& e = f.exif ? *f.exif : none;
      auto ins = w->prepare(
          "INSERT OR IGNORE INTO files (file_path, file_name, file_size, file_type, source, source_type, "
          "modified_at, gps_lat, gps_lng, resolution_width, resolution_height) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
      ins.bind_all(f.file_path, f.file_name, static_cast<int64_t>(f.file_size), wire_name(f.file_class), source,
                   source_type, f.modified_at, e.gps_lat, e.gps_lng, opt_u32(e.width), opt_u32(e.height));
      ins.run();
      if (w->changes() > 0) {
        if (f.exif) insert_exif_row(*w, w->last_insert_rowid(), *f.exif);
      } else {
        write_exif(*w, f);
      }
    }
  });
}

void upsert_scanned_file(Connection& c, const ScannedFile& f, const std::string& source,
                         const std::string& source_type) {
  // Update in place, else insert: an upsert would use up an id of the sequence even when it updates.
  // A changed file loses its content hash: it no longer describes the bytes on disk.
  auto up = c.prepare(
      "UPDATE files SET file_name = ?2, file_size = ?3, file_type = ?4, source = ?5, source_type = ?6, "
      "sha256_hash = CASE WHEN file_size IS ?3 AND modified_at IS ?7 THEN sha256_hash ELSE NULL END, "
      "modified_at = ?7 WHERE file_path = ?1 RETURNING id");
  up.bind_all(f.file_path, f.file_name, static_cast<int64_t>(f.file_size), wire_name(f.file_class), source, source_type,
              f.modified_at);
  if (up.step()) {
    up.run();
  } else {
    auto ins = c.prepare(
        "INSERT INTO files (file_path, file_name, file_size, file_type, source, source_type, modified_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    ins.bind_all(f.file_path, f.file_name, static_cast<int64_t>(f.file_size), wire_name(f.file_class), source, source_type,
                 f.modified_at);
    ins.run();
  }
  write_exif(c, f);
}

// Rows that an older version made for files in a Trash folder of this source go: such a file is no
// file of the user's catalogue, and never a copy that stays. (A rescan drops them as unseen.)
void drop_rows_in_trash(const ScanContext& ctx) {
  std::vector<int64_t> ids;
  std::vector<std::string> paths;
  {
    auto c = ctx.db.conn();
    auto st = c->prepare("SELECT id, file_path FROM files WHERE source = ?1 AND (file_path LIKE '%/.trash%' OR "
                         "file_path LIKE '%/$recycle.bin/%' OR file_path LIKE '%/.local/share/trash/%' OR file_path "
                         "LIKE ?2 ESCAPE '\\')");
    const std::string xdg = xdg_trash().string();
    st.bind_all(ctx.source, xdg.empty() ? std::string("/\n") : escape_like(xdg + "/") + "%");
    while (st.step())
      if (lies_in_trash(st.text_view(1))) {
        ids.push_back(st.int64(0));
        paths.push_back(st.text(1));
      }
  }
  if (ids.empty()) return;
  auto w = ctx.db.write_lock();
  in_transaction(*w, [&] {
    for (int64_t id : ids) remove_file_row(*w, id);
  });
  for (const auto& p : paths) ctx.thumbnails.remove(p);
}

uint64_t scan_directory(const ScanContext& ctx, const AppHandle& app) {
  std::vector<ScannedFile> batch;
  batch.reserve(kScanBatchSize);
  uint64_t found = 0, records = 0, written = 0;
  bool aborted = false;
  const bool check_abort = ctx.source_type != wire_name(SourceType::Local);
  // Once the scan has added many rows for the catalogue it found, the rest go in without the
  // secondary indexes, which are made once at the end: a row inserted at random keys of a dozen
  // indexes costs page misses as soon as they outgrow the cache.
  const auto existing = static_cast<uint64_t>(ctx.db.conn()->query_int64_or(0, "SELECT COUNT(*) FROM files"));
  const uint64_t bulk_from = std::max<uint64_t>(kBulkScanRows, existing / 4);
  // A big scan's batches and the session's page cache leave the heap large: given back once the
  // session has ended (declared before it, so it runs after).
  struct GiveBackHeap {
    bool big = false;
    ~GiveBackHeap() {
      if (big) return_free_heap();
    }
  } give_back;
  BulkWrite bulk(ctx.db);
  auto result = ctx.walker.walk(ctx.root, make_prune(ctx.root), [&](const std::string& path, const struct stat& st) {
    ++found;
    if (found % 100 == 0) {
      app.emit("scan:progress", ScanProgress{found});
      if (check_abort && ctx.abort_asked()) {
        aborted = true;
        return false;
      }
    }
    batch.push_back(scan_file(ctx, path, st));
    ++records;
    if (batch.size() == kScanBatchSize) {
      write_scan_batch(ctx.db, batch, ctx.source, ctx.source_type);
      written += batch.size();
      batch.clear();
      bulk.after_commit();
      if (written >= bulk_from && !bulk.indexes_deferred()) {
        bulk.defer_indexes();
        give_back.big = true;
      }
    }
    return true;
  });
  if (aborted) return written;  // the unwritten batch is dropped
  if (!result.root_ok) throw CommandError("无法读取目录: " + sanitize_utf8(ctx.root.string()));
  if (!batch.empty()) write_scan_batch(ctx.db, batch, ctx.source, ctx.source_type);
  bulk.restore_indexes();
  drop_rows_in_trash(ctx);
  return records;
}

uint64_t rescan_directory(const ScanContext& ctx) {
  std::optional<KnownFiles> loaded;
  {
    auto c = ctx.db.conn();
    loaded.emplace(static_cast<size_t>(c->query_int64_or(0, "SELECT COUNT(*) FROM files WHERE source = ?1", ctx.source)));
    KnownFiles& known = *loaded;
    auto st = c->prepare("SELECT file_path, modified_at FROM files WHERE source = ?1");
    st.bind(1, ctx.source);
    while (st.step()) known.add(st.text_view(0), st.is_null(1) ? -1 : time_text_key(st.text_view(1)));
  }
  KnownFiles& known = *loaded;
  known.index();
  struct stat root_before {};
  if (::stat(ctx.root.c_str(), &root_before) != 0)
    throw CommandError("无法读取目录: " + sanitize_utf8(ctx.root.string()));

  std::vector<ScannedFile> pending;
  uint64_t found = 0;
  bool aborted = false;
  const bool check_abort = ctx.source_type != wire_name(SourceType::Local);
  auto result = ctx.walker.walk(ctx.root, make_prune(ctx.root), [&](const std::string& path, const struct stat& st) {
    ++found;
    if (check_abort && found % 100 == 0 && ctx.abort_asked()) {
      aborted = true;
      return false;
    }
    KnownFiles::Entry* row = known.find(is_valid_utf8(path) ? std::string_view(path) : sanitize_utf8(path));
    if (row) {
      row->seen = 1;
      // Times compared as the digits of their texts; a NULL or odd stored time never equals one (and
      // needs no conversion of the file's time).
      if (row->mtime_key >= 0 && row->mtime_key == local_time_key(st.st_mtim.tv_sec)) return true;
    }
    ScannedFile f = make_scanned_file(path, st);
    if (f.file_class == FileClass::Image || f.file_class == FileClass::Video) {
      ctx.thumbnails.remove(f.file_path);
      make_thumbnail(ctx, f);
    }
    pending.push_back(std::move(f));
    return true;
  });
  if (aborted) return found;

  // A root that vanished, was unmounted or replaced while we walked, or that could not be listed,
  // says nothing about which files are gone: write nothing, delete nothing.
  struct stat root_after {};
  if (!result.root_ok || ::stat(ctx.root.c_str(), &root_after) != 0 || root_after.st_dev != root_before.st_dev ||
      root_after.st_ino != root_before.st_ino)
    throw CommandError("无法读取目录: " + sanitize_utf8(ctx.root.string()));
  if (check_abort && ctx.abort_asked()) return found;

  BulkWrite bulk(ctx.db);
  for (size_t i = 0; i < pending.size(); i += kScanBatchSize) {
    size_t end = std::min(pending.size(), i + kScanBatchSize);
    {
      auto w = ctx.db.write_lock();
      in_transaction(*w, [&] {
        for (size_t k = i; k < end; ++k) {
          upsert_scanned_file(*w, pending[k], ctx.source, ctx.source_type);
        }
      });
    }
    bulk.after_commit();
  }

  // Rows below folders that could not be read are kept: their files may well still be there.
  auto under_unreadable = [&](const std::string& path) {
    for (const auto& dir : result.unreadable_dirs) {
      std::string d = sanitize_utf8(dir);
      if (path.size() > d.size() && path.compare(0, d.size(), d) == 0 && path[d.size()] == '/') return true;
    }
    return false;
  };
  std::vector<std::string> vanished;
  for (const auto& e : known.entries()) {
    if (e.seen) continue;
    std::string p = known.path(e);
    if (!under_unreadable(p)) vanished.push_back(std::move(p));
  }
  if (!vanished.empty()) {
    auto w = ctx.db.write_lock();
    in_transaction(*w, [&] {
      for (const auto& p : vanished) remove_file_rows_where(*w, "file_path = ?1", p);
    });
  }
  for (const auto& p : vanished) ctx.thumbnails.remove(p);
  return pending.size() + vanished.size();
}

}  // namespace kolvanet
