#include "queries/timeline.h"

#include <algorithm>
#include <array>

#include "base/vocabulary.h"

namespace kolvanet {

namespace {

constexpr std::array kTimelineTypes = {FileClass::Image, FileClass::Video, FileClass::Document, FileClass::Audio};

// The number of rows of the four classes without iterating them: the whole table (counted from
// its pages) minus the rows of the other classes, read as ranges of the class index.
constexpr const char* kFourClassCount =
    "SELECT (SELECT COUNT(*) FROM files) "
    "- (SELECT COUNT(*) FROM files INDEXED BY idx_files_type_modified WHERE file_type < 'audio') "
    "- (SELECT COUNT(*) FROM files INDEXED BY idx_files_type_modified WHERE file_type > 'audio' AND file_type < 'document') "
    "- (SELECT COUNT(*) FROM files INDEXED BY idx_files_type_modified WHERE file_type > 'document' AND file_type < 'image') "
    "- (SELECT COUNT(*) FROM files INDEXED BY idx_files_type_modified WHERE file_type > 'image' AND file_type < 'video') "
    "- (SELECT COUNT(*) FROM files INDEXED BY idx_files_type_modified WHERE file_type > 'video')";

}  // namespace

TimelinePage timeline_page(Database& db, const std::optional<std::string>& file_type,
                           std::optional<int32_t> year_from, std::optional<int32_t> year_to, int64_t limit,
                           int64_t offset) {
  std::string cond = "f.file_type IN ('image','video','document','audio')";
  const bool by_type = file_type && *file_type != "all";
  if (by_type) cond += " AND f.file_type = ?";
  if (year_from)
    cond += " AND CAST(substr(f.modified_at,1,4) AS INTEGER) >= ? AND CAST(substr(f.modified_at,1,4) AS INTEGER) <= ?";
  auto bind_cond = [&](Statement& st) {
    int i = 1;
    if (by_type) st.bind(i++, *file_type);
    if (year_from) {
      st.bind(i++, static_cast<int64_t>(*year_from));
      st.bind(i++, static_cast<int64_t>(year_to.value_or(*year_from)));
    }
    return i;
  };
  auto c = db.conn();
  TimelinePage page;
  // Count and page read one snapshot (a read transaction, ended when it goes out of scope).
  Transaction snapshot(*c);
  {
    const std::string count_sql =
        !by_type && !year_from ? std::string(kFourClassCount)
                               : std::string("SELECT COUNT(*) FROM files f INDEXED BY ") +
                                     (year_from ? "idx_files_type_year" : "idx_files_type_modified") + " WHERE " + cond;
    const std::string key = count_sql + '\x1f' + file_type.value_or("") + '\x1f' +
                            std::to_string(year_from.value_or(0)) + '\x1f' + std::to_string(year_to.value_or(0));
    const int64_t version = c->query_int64_or(-1, "PRAGMA data_version");
    // Counted once per catalogue change on this reader.
    std::optional<int64_t> total = c->remembered_count(key, version);
    if (!total) {
      try {
        auto st = c->prepare(count_sql);
        bind_cond(st);
        total = st.step() ? st.int64(0) : 0;
        c->remember_count(key, version, *total);
      } catch (const DbError&) {
        total = std::nullopt;
      }
    }
    page.total = total.value_or(0);

    // The page walks the (modified_at, file_type) index, skipping the offset inside the index, and
    // reads only the rows it answers. A page in the older half is read from the oldest end (rows
    // without a time come last newest-first, so first oldest-first) and turned around.
    const bool from_end = total && limit >= 0 && offset > *total / 2 && offset < *total;
    int64_t inner_limit = limit, inner_offset = offset;
    if (from_end) {
      inner_limit = std::min(limit, *total - offset);
      inner_offset = std::max<int64_t>(*total - offset - limit, 0);
    }
    const char* order = from_end ? "ASC" : "DESC";
    auto st = c->prepare(
        "SELECT f.id, f.file_path, f.file_name, f.file_size, f.file_type, f.source, f.modified_at FROM "
        "(SELECT f.id AS id FROM files f INDEXED BY idx_files_modified_type WHERE " +
        cond + " ORDER BY f.modified_at " + order + " LIMIT ? OFFSET ?) p CROSS JOIN files f ON f.id = p.id "
        "ORDER BY f.modified_at " + order);
    int i = bind_cond(st);
    st.bind(i++, inner_limit);
    st.bind(i, inner_offset);
    try {
      while (st.step()) page.files.push_back(read_file_item(st));
    } catch (const DbError&) {
    }
    if (from_end) std::reverse(page.files.begin(), page.files.end());
  }
  return page;
}

// The smallest and largest year from 2000 on: per class, the ends of the (class, year) index.
YearRange timeline_year_range(Database& db, const std::optional<std::string>& file_type) {
  const bool all = !file_type || file_type->empty() || *file_type == "all";
  std::string sql;
  for (FileClass cls : kTimelineTypes) {
    const std::string_view t = wire_name(cls);
    if (!all && *file_type != t) continue;
    if (!sql.empty()) sql += " UNION ALL ";
    const std::string where = std::string(" FROM files f INDEXED BY idx_files_type_year WHERE f.file_type = '") + std::string(t) +
                              "' AND CAST(SUBSTR(f.modified_at, 1, 4) AS INTEGER) >= 2000)";
    sql += "SELECT (SELECT MIN(CAST(SUBSTR(f.modified_at, 1, 4) AS INTEGER))" + where +
           " AS lo, (SELECT MAX(CAST(SUBSTR(f.modified_at, 1, 4) AS INTEGER))" + where + " AS hi";
  }
  auto c = db.conn();
  YearRange range;
  if (sql.empty()) return range;
  try {
    auto st = c->prepare("SELECT MIN(lo), MAX(hi) FROM (" + sql + ")");
    if (st.step()) {
      if (auto v = st.opt_int64(0)) range.min_year = static_cast<int32_t>(*v);
      if (auto v = st.opt_int64(1)) range.max_year = static_cast<int32_t>(*v);
    }
  } catch (const DbError&) {
    range = {};
  }
  return range;
}

}  // namespace kolvanet
