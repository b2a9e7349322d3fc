/*
 * Answers questions about one catalogued file, found by an exact match on its path. The id lookup
 * runs on the caller's connection, while the others take one from the Database and hold it until
 * they return. A DbError while reading the detail, or while finding the file's day, becomes an
 * empty answer, so the caller cannot tell such a failure from an absent file.
 */
#include "queries/files.h"

#include <algorithm>
#include <string_view>

namespace kolvanet {

int64_t file_id_by_path(Connection& c, const std::string& path) {
  return c.query_row("SELECT id FROM files WHERE file_path = ?1", path).int64(0);
}

CataloguedPath catalogued_path(Database& db, const std::string& path) {
  auto c = db.conn();
  // Two lookups: the first settles whether a row exists at all, the second whether its source_type
  // is 'cloud'. Any other value, null included, counts as local.
  if (!c->query_int64("SELECT 1 FROM files WHERE file_path = ?1", path)) return CataloguedPath::kAbsent;
  if (c->query_int64("SELECT 1 FROM files WHERE file_path = ?1 AND source_type = 'cloud'", path))
    return CataloguedPath::kCloud;
  return CataloguedPath::kLocal;
}

std::optional<FileDetail> file_detail(Database& db, const std::string& path) {
  auto c = db.conn();
  try {
    // The left join keeps a file that has no exif_data row; its picture columns are then null and
    // come out empty.
    auto st = c->prepare(
        "SELECT f.id, f.file_name, f.file_path, f.file_size, f.file_type, f.source, f.modified_at, e.taken_at, "
        "e.camera_model, e.focal_length, e.aperture, e.iso, e.gps_lat, e.gps_lng, e.gps_place, e.width, e.height "
        "FROM files f LEFT JOIN exif_data e ON e.file_id = f.id WHERE f.file_path = ?1");
    st.bind_all(path);
    if (!st.step()) return std::nullopt;
    auto opt_i32 = [&](int col) -> std::optional<int32_t> {
      auto v = st.opt_int64(col);
      if (!v) return std::nullopt;
      return static_cast<int32_t>(*v);
    };
    // Filled by position, so the select list and this order must change together.
    return FileDetail{st.int64(0),      st.text(1),       st.text(2),       st.int64(3),      st.text(4),
                      st.text(5),       st.opt_text(6),   st.opt_text(7),   st.opt_text(8),   st.opt_text(9),
                      st.opt_text(10),  opt_i32(11),      st.opt_real(12),  st.opt_real(13),  st.opt_text(14),
                      opt_i32(15),      opt_i32(16)};
  } catch (const DbError&) {
    return std::nullopt;
  }
}

namespace {

bool has_ascii_letter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); });
}

}  // namespace

std::vector<AdjacentFileItem> same_day_files(Database& db, const std::string& path, int64_t limit) {
  auto c = db.conn();
  std::string anchor;
  try {
    auto st = c->prepare(
        "SELECT COALESCE(e.taken_at, f.modified_at) FROM files f LEFT JOIN exif_data e ON e.file_id = f.id "
        "WHERE f.file_path = ?1");
    st.bind_all(path);
    // An unknown path, or a file with neither time, has no day to search.
    if (!st.step() || st.is_null(0)) return {};
    anchor = st.text(0);
  } catch (const DbError&) {
    return {};
  }
  // A day prefix that would cut a character in two answers nothing.
  if (anchor.size() < 10 || (anchor.size() > 10 && (static_cast<unsigned char>(anchor[10]) & 0xC0) == 0x80))
    return {};
  const std::string day = anchor.substr(0, 10);
  const std::string pattern = escape_like(day) + "%";
  std::vector<AdjacentFileItem> out;
  // The day's rows come from two index ranges: capture times of that day, and modification times
  // of that day for files without a capture time. A day with ASCII letters (which LIKE matches in
  // either case) reads every picture and video instead.
  const bool ranged = !has_ascii_letter(day);
  // Raising the last byte by one gives the range's exclusive end: 2024-05-19 becomes 2024-05-1:,
  // which sorts above every text starting with that day, so the range misses none of its times.
  std::string upper = day;
  ++upper.back();
  // The second half takes only rows without a capture time, so a file dated by its capture time is
  // not listed again under its modification time. The sort and the limit apply to both halves
  // together.
  auto st = c->prepare(
      ranged ? "SELECT f.file_path, f.file_name, e.taken_at AS t FROM exif_data e INDEXED BY idx_exif_taken "
               "CROSS JOIN files f ON f.id = e.file_id WHERE e.taken_at >= ?3 AND e.taken_at < ?4 "
               "AND e.taken_at LIKE ?1 ESCAPE '\\' AND (f.file_type = 'image' OR f.file_type = 'video') "
               "UNION ALL "
               "SELECT f.file_path, f.file_name, f.modified_at AS t FROM files f INDEXED BY idx_files_modified_type "
               "LEFT JOIN exif_data e ON e.file_id = f.id WHERE f.modified_at >= ?3 AND f.modified_at < ?4 "
               "AND f.modified_at LIKE ?1 ESCAPE '\\' AND (f.file_type = 'image' OR f.file_type = 'video') "
               "AND e.taken_at IS NULL ORDER BY 3 LIMIT ?2"
             : "SELECT f.file_path, f.file_name FROM files f LEFT JOIN exif_data e ON e.file_id = f.id "
               "WHERE (f.file_type = 'image' OR f.file_type = 'video') AND COALESCE(e.taken_at, f.modified_at) "
               "LIKE ?1 ESCAPE '\\' ORDER BY COALESCE(e.taken_at, f.modified_at) LIMIT ?2");
  st.bind(1, pattern).bind(2, limit);
  // Only the ranged statement has ?3 and ?4.
  if (ranged) st.bind(3, day).bind(4, upper);
  try {
    while (st.step()) out.push_back(AdjacentFileItem{st.text(0), st.text(1)});
  } catch (const DbError&) {
  }
  return out;
}

}  // namespace kolvanet
