/*
 * Stores tags and their links to files in the tags and file_tags tables. Reads borrow a connection
 * from db.conn(), while changes go through the write lock. Files are named by path when tagging
 * and untagging, and the path is turned into an id under the same lock that covers the change.
 */
#include "queries/tags.h"

#include "queries/files.h"

namespace kolvanet {

namespace {

// Columns are read by position, so a query passed here must select id, name, icon, color and count
// in that order.
std::vector<TagItem> read_tags(Statement& st) {
  std::vector<TagItem> out;
  while (st.step()) out.push_back(TagItem{st.int64(0), st.text(1), st.text(2), st.text(3), st.int64(4)});
  return out;
}

}  // namespace

// The LEFT JOIN keeps tags without files. COUNT(ft.file_id) skips the NULL such a tag gets and
// gives 0, where COUNT(*) would give 1.
std::vector<TagItem> list_tags(Database& db) {
  auto c = db.conn();
  auto st = c->prepare(
      "SELECT t.id, t.name, t.icon, t.color, COUNT(ft.file_id) as count FROM tags t "
      "LEFT JOIN file_tags ft ON t.id = ft.tag_id GROUP BY t.id ORDER BY t.name");
  return read_tags(st);
}

TagItem insert_tag(Database& db, const std::string& name, const std::string& icon, const std::string& color) {
  auto w = db.write_lock();
  w->execute("INSERT INTO tags (name, icon, color) VALUES (?1, ?2, ?3)", name, icon, color);
  // The rowid belongs to this connection's latest insert, so it must be read before the lock is
  // released.
  return TagItem{w->last_insert_rowid(), name, icon, color, 0};
}

void update_tag_fields(Database& db, int64_t id, const std::optional<std::string>& name,
                       const std::optional<std::string>& icon, const std::optional<std::string>& color) {
  auto w = db.write_lock();
  // An empty optional leaves its column as it is, whereas an empty string is written.
  if (name) w->execute("UPDATE tags SET name = ?1 WHERE id = ?2", *name, id);
  if (icon) w->execute("UPDATE tags SET icon = ?1 WHERE id = ?2", *icon, id);
  if (color) w->execute("UPDATE tags SET color = ?1 WHERE id = ?2", *color, id);
}

void delete_tag_row(Database& db, int64_t id) {
  auto w = db.write_lock();
  w->execute("DELETE FROM tags WHERE id = ?1", id);
}

void tag_file(Database& db, const std::string& path, int64_t tag_id) {
  auto w = db.write_lock();
  const int64_t file_id = file_id_by_path(*w, path);
  w->execute("INSERT OR IGNORE INTO file_tags (file_id, tag_id) VALUES (?1, ?2)", file_id, tag_id);
}

void untag_file(Database& db, const std::string& path, int64_t tag_id) {
  auto w = db.write_lock();
  const int64_t file_id = file_id_by_path(*w, path);
  w->execute("DELETE FROM file_tags WHERE file_id = ?1 AND tag_id = ?2", file_id, tag_id);
}

// The constant 0 fills the fifth column that read_tags expects.
std::vector<TagItem> tags_of_file(Database& db, int64_t file_id) {
  auto c = db.conn();
  auto st = c->prepare(
      "SELECT t.id, t.name, t.icon, t.color, 0 as count FROM tags t INNER JOIN file_tags ft ON t.id = ft.tag_id "
      "WHERE ft.file_id = ?1 ORDER BY t.name");
  st.bind_all(file_id);
  return read_tags(st);
}

// In SQLite, CROSS JOIN fixes the join order: the tag's links are walked first through the named
// index, then each file is looked up by id. INDEXED BY makes the prepare fail if that index is
// gone. Files without a time come last, as NULL sorts lowest.
std::vector<FileItem> files_with_tag(Database& db, int64_t tag_id) {
  auto c = db.conn();
  auto st = c->prepare(
      "SELECT f.id, f.file_path, f.file_name, f.file_size, f.file_type, f.source, f.modified_at FROM file_tags ft "
      "INDEXED BY idx_file_tags_tag CROSS JOIN files f ON f.id = ft.file_id WHERE ft.tag_id = ?1 "
      "ORDER BY f.modified_at DESC");
  st.bind_all(tag_id);
  std::vector<FileItem> out;
  while (st.step()) out.push_back(read_file_item(st));
  return out;
}

}  // namespace kolvanet
