#include "db/name_changes.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace kolvanet {

namespace {

// The record's triggers as SQLite keeps their text in sqlite_master (the text of the CREATE
// statement). Changes are recorded by id; what a row holds is read from `files` when it is needed.
#define RECORD_CHANGE "INSERT INTO file_name_changes (file_id) VALUES "
// No trigger on INSERT: any trigger there makes every single-row insert of a scan keep a statement
// journal, which costs more than the insert itself.
const std::pair<const char*, const char*> kTriggers[] = {
    {"files_names_updated",
     "CREATE TRIGGER files_names_updated AFTER UPDATE OF id, file_name, file_path, file_type, modified_at ON files "
     "WHEN OLD.id IS NOT NEW.id OR OLD.file_name IS NOT NEW.file_name OR OLD.file_path IS NOT NEW.file_path "
     "OR OLD.file_type IS NOT NEW.file_type OR OLD.modified_at IS NOT NEW.modified_at "
     "BEGIN " RECORD_CHANGE "(NEW.id); "
     "INSERT INTO file_name_changes (file_id) SELECT OLD.id WHERE OLD.id IS NOT NEW.id; END"},
    // The row that an UPDATE OR REPLACE of a path deletes.
    {"files_names_path_taken",
     "CREATE TRIGGER files_names_path_taken BEFORE UPDATE OF file_path ON files "
     "WHEN NEW.file_path IS NOT OLD.file_path AND EXISTS (SELECT 1 FROM files WHERE file_path = NEW.file_path) "
     "BEGIN INSERT INTO file_name_changes (file_id) SELECT id FROM files WHERE file_path = NEW.file_path; END"},
    {"files_names_deleted",
     "CREATE TRIGGER files_names_deleted AFTER DELETE ON files BEGIN " RECORD_CHANGE "(OLD.id); END"},
    // Every 8,192 changes, those before the last kKeptChanges are dropped.
    {"file_name_changes_trim",
     "CREATE TRIGGER file_name_changes_trim AFTER INSERT ON file_name_changes "
     "WHEN NEW.seq % 8192 = 0 AND NEW.seq > 131072 "
     "BEGIN DELETE FROM file_name_changes WHERE seq <= NEW.seq - 131072; "
     "INSERT OR REPLACE INTO file_name_index_state (key, value) VALUES ('trimmed', NEW.seq - 131072); END"},
};
#undef RECORD_CHANGE
static_assert(kKeptChanges == 131072, "the trim trigger's figure");

}  // namespace

void create_name_changes(Connection& c) {
  // The state table of earlier versions (which counted changes themselves) keeps its name; their
  // keys go. The trigram index of still earlier versions is dropped.
  c.exec("DROP TABLE IF EXISTS file_name_index;"
         "CREATE TABLE IF NOT EXISTS file_name_index_state (key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
         "DELETE FROM file_name_index_state WHERE key IN ('rows', 'version', 'max_id');"
         "CREATE TABLE IF NOT EXISTS file_name_changes (seq INTEGER PRIMARY KEY AUTOINCREMENT, file_id INTEGER NOT "
         "NULL);");
  for (const auto& [name, sql] : kTriggers) {
    const auto have = c.query_text("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1", name);
    if (have == std::optional<std::string>(sql)) continue;
    c.exec(("DROP TRIGGER IF EXISTS " + std::string(name)).c_str());
    c.exec(sql);
  }
}

NamePosition read_name_position(Connection& c) {
  auto st = c.prepare("SELECT (SELECT value FROM key_value WHERE key = 'catalogue_id'), "
                      "COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'file_name_changes'), 0), "
                      "COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'files'), 0), "
                      "COALESCE((SELECT value FROM file_name_index_state WHERE key = 'trimmed'), 0)");
  NamePosition p;
  if (st.step()) {
    p.catalogue = st.text(0);
    p.changes = st.int64(1);
    p.ids = st.int64(2);
    p.trimmed = st.int64(3);
  }
  return p;
}

bool name_position_covers(const NamePosition& at, const NamePosition& now) {
  return at.catalogue == now.catalogue && now.changes <= at.changes && now.ids <= at.ids;
}

NameRow ChangedRow::row() const {
  NameRow r{id, file_name, file_path, file_type, std::nullopt};
  if (modified_at) r.modified_at = *modified_at;
  return r;
}

std::optional<NameChanges> read_name_changes(Connection& c, const NamePosition& from, size_t most, bool count_rows) {
  ReadSnapshot snapshot(c);
  NameChanges out;
  out.from = from;
  out.to = read_name_position(c);
  if (name_position_covers(from, out.to)) {
    // Nothing this reader has not seen; counted when the reader stands exactly where the catalogue does.
    const bool same = out.to.changes == from.changes && out.to.ids == from.ids;
    out.to = from;
    if (count_rows && same) out.row_count = c.query_int64_or(0, "SELECT COUNT(*) FROM files");
    return out;
  }
  if (out.to.catalogue != from.catalogue || out.to.changes < from.changes || out.to.ids < from.ids ||
      out.to.trimmed > from.changes)
    return std::nullopt;
  const auto recorded = size_t(out.to.changes - from.changes);
  if (recorded > most) return std::nullopt;
  auto read = [&](Statement& st) {
    size_t n = 0;
    for (; st.step(); ++n) {
      ChangedRow r;
      r.id = st.int64(0);
      r.present = !st.is_null(1);
      if (r.present) {
        r.file_name = st.text(2);
        r.file_path = st.text(3);
        r.file_type = st.text(4);
        r.modified_at = st.opt_text(5);
      }
      out.rows.push_back(std::move(r));
    }
    return n;
  };
  {
    // The new rows first, one more than there is room for: that one says there are too many.
    const size_t room = most - recorded + 1;
    auto st = c.prepare(
        "SELECT id, id, file_name, file_path, file_type, modified_at FROM files WHERE id > ?1 ORDER BY id LIMIT ?2");
    st.bind_all(from.ids, int64_t(room));
    if (read(st) >= room) return std::nullopt;
  }
  {
    auto st = c.prepare(
        "SELECT l.file_id, f.id, f.file_name, f.file_path, f.file_type, f.modified_at FROM "
        "(SELECT DISTINCT file_id FROM file_name_changes WHERE seq > ?1) l LEFT JOIN files f ON f.id = l.file_id");
    st.bind_all(from.changes);
    read(st);
  }
  if (count_rows) out.row_count = c.query_int64_or(0, "SELECT COUNT(*) FROM files");
  // An id both recorded and new reads the same in both.
  std::stable_sort(out.rows.begin(), out.rows.end(),
                   [](const ChangedRow& a, const ChangedRow& b) { return a.id < b.id; });
  out.rows.erase(std::unique(out.rows.begin(), out.rows.end(),
                             [](const ChangedRow& a, const ChangedRow& b) { return a.id == b.id; }),
                 out.rows.end());
  return out;
}

}  // namespace kolvanet
