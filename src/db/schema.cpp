#include "db/schema.h"

#include <sqlite3.h>

#include <string>

#include "db/name_index.h"

namespace kolvanet {

// A files row with a value that the per-start reset clears.
#define RESET_PENDING                                                                                   \
  "(phash IS NOT NULL OR blur_score IS NOT NULL OR text_content IS NOT NULL OR duration_secs IS NOT NULL " \
  "OR simhash IS NOT NULL)"

void run_schema_batch(Connection& c) {
  c.exec(R"SQL(
CREATE TABLE IF NOT EXISTS files (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  file_path TEXT NOT NULL UNIQUE,
  file_name TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  file_type TEXT NOT NULL,
  source TEXT NOT NULL,
  device_id TEXT NOT NULL DEFAULT '',
  modified_at TEXT,
  created_at TEXT,
  indexed_at TEXT NOT NULL DEFAULT (datetime('now')),
  last_opened_at TEXT,
  open_count INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS exif_data (
  file_id INTEGER PRIMARY KEY,
  taken_at TEXT,
  camera_model TEXT,
  focal_length TEXT,
  aperture TEXT,
  iso INTEGER,
  gps_lat REAL,
  gps_lng REAL,
  gps_place TEXT,
  width INTEGER,
  height INTEGER,
  FOREIGN KEY (file_id) REFERENCES files(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS tags (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  icon TEXT NOT NULL DEFAULT '',
  color TEXT NOT NULL DEFAULT '#4a90d9',
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS file_tags (
  file_id INTEGER NOT NULL,
  tag_id INTEGER NOT NULL,
  PRIMARY KEY (file_id, tag_id),
  FOREIGN KEY (file_id) REFERENCES files(id) ON DELETE CASCADE,
  FOREIGN KEY (tag_id) REFERENCES tags(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS thumbnails (
  file_id INTEGER PRIMARY KEY,
  thumbnail_path TEXT NOT NULL,
  FOREIGN KEY (file_id) REFERENCES files(id) ON DELETE CASCADE
);
-- The files of a tag (get_files_by_tag, get_tags' counts).
CREATE INDEX IF NOT EXISTS idx_file_tags_tag ON file_tags(tag_id);
CREATE TABLE IF NOT EXISTS key_value (
  key TEXT PRIMARY KEY,
  value TEXT
);
)SQL");
  ensure_catalogue_id(c);
}

namespace {

bool has_column(Connection& c, const char* table, const char* column) {
  auto st = c.prepare_once(std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name=?1");
  st.bind(1, column);
  return st.step();
}

// Step 1 adds the analysis columns. Columns that already exist are skipped, so a file whose version
// was lost (or never written) still migrates instead of failing on a duplicate column.
void migration_step_1(Connection& c) {
  static const char* const kColumns[][2] = {
      {"sha256_hash", "TEXT"},    {"phash", "TEXT"},         {"simhash", "TEXT"},
      {"text_content", "TEXT"},   {"blur_score", "REAL"},    {"quality_score", "REAL"},
      {"gps_lat", "REAL"},        {"gps_lng", "REAL"},       {"duration_secs", "REAL"},
      {"resolution_width", "INTEGER"}, {"resolution_height", "INTEGER"}, {"mime_type", "TEXT"},
      {"author", "TEXT"},         {"last_hash_at", "TEXT"},
  };
  for (const auto& col : kColumns) {
    if (has_column(c, "files", col[0])) continue;
    c.exec((std::string("ALTER TABLE files ADD COLUMN ") + col[0] + " " + col[1]).c_str());
  }
  // (The digest look-ups use idx_files_sha256_size, made with the other extra indexes.)
}

void migration_step_2(Connection& c) {
  c.exec(R"SQL(
DROP TABLE IF EXISTS blur_scores;
CREATE TABLE IF NOT EXISTS sync_ops (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  op_type TEXT NOT NULL,
  device_id TEXT NOT NULL,
  device_type TEXT NOT NULL,
  file_path TEXT NOT NULL,
  file_name TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  payload TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  synced_to_peer INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_sync_ops_unsynced ON sync_ops(synced_to_peer, created_at);
CREATE TABLE IF NOT EXISTS event_clusters (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  cluster_id TEXT NOT NULL,
  cluster_type TEXT NOT NULL,
  name TEXT,
  date_label TEXT,
  file_id INTEGER NOT NULL,
  is_cover INTEGER DEFAULT 0,
  metadata TEXT DEFAULT '{}',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (file_id) REFERENCES files(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_event_clusters_cluster ON event_clusters(cluster_id);
)SQL");
}

void migration_step_3(Connection& c) {
  if (!has_column(c, "files", "source_type"))
    c.exec("ALTER TABLE files ADD COLUMN source_type TEXT NOT NULL DEFAULT ''");
}

void migration_step_5(Connection& c) {
  if (has_column(c, "files", "embedding")) return;
  c.exec("ALTER TABLE files ADD COLUMN embedding BLOB; ALTER TABLE files ADD COLUMN embedding_status TEXT;");
}

// Step 8 stores, beside a digest, what the file was when it was hashed: its size, modification and
// change times in nanoseconds, device and inode. A digest is trusted only while the file still has
// them. Columns that exist are skipped.
void migration_step_8(Connection& c) {
  for (const char* col : {"sha256_size", "sha256_mtime_ns", "sha256_ctime_ns", "sha256_dev", "sha256_inode"}) {
    if (has_column(c, "files", col)) continue;
    c.exec((std::string("ALTER TABLE files ADD COLUMN ") + col + " INTEGER").c_str());
  }
}

}  // namespace

void run_migrations(Connection& c) {
  const int version = static_cast<int>(c.try_query_int64_or(0, "PRAGMA user_version"));
  for (int step = 1; step <= kSchemaVersion; ++step) {
    if (step <= version) continue;
    switch (step) {
      case 1: migration_step_1(c); break;
      case 2: migration_step_2(c); break;
      case 3: migration_step_3(c); break;
      case 5: migration_step_5(c); break;
      case 7: seed_default_tags(c); break;
      case 8: migration_step_8(c); break;
      default: break;  // steps 4 and 6 only move the version
    }
    c.exec(("PRAGMA user_version=" + std::to_string(step)).c_str());
  }
}

std::string taken_day_key(std::string_view column) {
  const std::string col(column);
  return "(CASE WHEN " + col +
         " GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]' THEN substr(" + col +
         ",5,6) ELSE '' END)";
}

void create_extra_indexes(Connection& c, bool deferrable) {
  // Every index of `files` is written by every insert, so each is kept only for a query that needs
  // it. Dropped: the prefixes of longer indexes (source, file_type, modified_at, sha256_hash), the
  // copy of every name and path that the name search read (it answers from memory now), and
  // (source, modified_at), which the covering (source, file_path, modified_at) serves as well.
  c.exec(R"SQL(
DROP INDEX IF EXISTS idx_files_source;
DROP INDEX IF EXISTS idx_files_type;
DROP INDEX IF EXISTS idx_files_modified;
DROP INDEX IF EXISTS idx_files_sha256;
DROP INDEX IF EXISTS idx_files_name_search;
DROP INDEX IF EXISTS idx_files_source_modified;
)SQL");
  // A source's paths and times, read whole without the table's rows (rescan, cloud index); its
  // counts and newest year (source statistics); its deletion. Kept by a bulk scan too: the walk
  // writes a folder's paths together, so its rows land on a few pages of this index per batch, and
  // making the largest index at the end would hold the write lock the longest.
  c.exec("CREATE INDEX IF NOT EXISTS idx_files_source_path ON files(source, file_path, modified_at)");
  if (deferrable)
    for (const auto& index : deferrable_indexes()) c.exec(index.sql.c_str());
  // The rows the per-start reset has to clear; empty unless an older program stored such values, so
  // the reset reads nothing when there is nothing to clear.
  c.exec("CREATE INDEX IF NOT EXISTS idx_files_reset_pending ON files(id) WHERE " RESET_PENDING);
  create_name_index(c);
}

const std::vector<IndexDef>& deferrable_indexes() {
  static const std::vector<IndexDef> kIndexes = [] {
    const std::pair<const char*, std::string> defs[] = {
        // The count of embedded pictures (picture-search status, the vector index load).
        {"idx_files_embedding_status", "files(embedding_status)"},
        // The timeline of a type between two years; the report's dust files of a year.
        {"idx_files_type_year", "files(file_type, CAST(substr(modified_at,1,4) AS INTEGER))"},
        // The pictures and clips still to embed (the embedding worker).
        {"idx_files_embedding_todo",
         "files(id) WHERE (embedding_status IS NULL OR embedding_status = 'pending') AND file_type IN ('image', "
         "'video')"},
        // The timeline of one type, newest first, and the counts per type.
        {"idx_files_type_modified", "files(file_type, modified_at)"},
        // The timeline of every type, newest first; the report's months; the files of a day.
        {"idx_files_modified_type", "files(modified_at, file_type)"},
        // The report's sources: rows and bytes per source.
        {"idx_files_source_size", "files(source, source_type, file_size)"},
        // The report's largest files and sizes per type.
        {"idx_files_size_type", "files(file_size, file_type)"},
        // Identical content: digests and sizes (the report's duplicates, the identical layer).
        {"idx_files_sha256_size", "files(sha256_hash, file_size)"},
        // The files of a day or a month by capture time (memories, the day view).
        {"idx_exif_taken", "exif_data(taken_at)"},
        {"idx_exif_taken_day", "exif_data(" + taken_day_key("taken_at") + ", taken_at)"},
    };
    std::vector<IndexDef> out;
    for (const auto& [name, on] : defs) out.push_back({name, std::string("CREATE INDEX IF NOT EXISTS ") + name + " ON " + on});
    return out;
  }();
  return kIndexes;
}

void seed_default_tags(Connection& c) {
  std::optional<int64_t> count;
  try {
    count = c.query_int64("SELECT COUNT(*) FROM tags");
  } catch (const DbError&) {
    count.reset();
  }
  if (count && *count > 0) return;
  c.execute(
      "INSERT INTO tags (name, icon, color) VALUES "
      "('收藏', '\u2B50', '#f59e0b'), "
      "('家庭', '\U0001F468\u200D\U0001F469\u200D\U0001F467', '#3b82f6'), "
      "('旅行', '\u2708\uFE0F', '#10b981'), "
      "('证书', '\U0001F4DC', '#8b5cf6')");
}

void run_per_start_reset(Connection& c) {
  c.exec(
      "DROP TABLE IF EXISTS phash_bktree;"
      "DROP TABLE IF EXISTS blur_scores;"
      "UPDATE files INDEXED BY idx_files_reset_pending SET phash = NULL, blur_score = NULL, text_content = NULL, "
      "duration_secs = NULL, simhash = NULL WHERE " RESET_PENDING ";");
}

// ---- The catalogue's identity ----------------------------------------------------------------

void ensure_catalogue_id(Connection& c) {
  // Looked at first: opening a catalogue that has its id writes nothing.
  if (!catalogue_id(c).empty()) return;
  c.prepare("INSERT OR IGNORE INTO key_value (key, value) VALUES (?1, lower(hex(randomblob(16))))")
      .bind(1, kCatalogueIdKey)
      .run();
}

std::string catalogue_id(Connection& c) {
  return c.query_text("SELECT value FROM key_value WHERE key = ?1", kCatalogueIdKey).value_or("");
}

std::filesystem::path catalogue_folder(Connection& c) {
  const char* file = sqlite3_db_filename(c.raw(), "main");
  if (!file || !*file) return {};
  return std::filesystem::path(file).parent_path();
}

std::filesystem::path catalogue_index_dir(const std::filesystem::path& catalogue_folder) {
  return catalogue_folder / "catalogue-index";
}

void remove_catalogue_index_data(const std::filesystem::path& catalogue_folder) {
  if (catalogue_folder.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(catalogue_index_dir(catalogue_folder), ec);
  remove_legacy_index_files(catalogue_folder);
}

void remove_legacy_index_files(const std::filesystem::path& catalogue_folder) {
  if (catalogue_folder.empty()) return;
  std::error_code ec;
  // Earlier versions kept "ann-raw.tag", "ann-raw-<hex>.hnsw" (and the whitened ones, and their
  // ".part" temporaries) beside the catalogue file.
  for (const auto& entry : std::filesystem::directory_iterator(catalogue_folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("ann-raw") || name.starts_with("ann-whitened")) std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace kolvanet
