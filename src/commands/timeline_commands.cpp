// The timeline (`get_timeline_files`) and its span of years (`get_type_year_range`): pictures,
// videos, documents and audio, newest first.
#include <array>

#include "app/dispatcher.h"
#include "commands/query_records.h"
#include "commands/registry.h"
#include "db/database.h"

namespace kolvanet {

namespace {

constexpr std::array<const char*, 4> kTimelineTypes = {"image", "video", "document", "audio"};

TimelinePage get_timeline_files(Database& db, const std::optional<std::string>& file_type,
                                std::optional<int32_t> year_from, std::optional<int32_t> year_to,
                                std::optional<int64_t> limit, std::optional<int64_t> offset) {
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
  // The count reads the class index (by class and year when a year is asked), never the table.
  try {
    auto st = c->prepare(std::string("SELECT COUNT(*) FROM files f INDEXED BY ") +
                         (year_from ? "idx_files_type_year" : "idx_files_type_modified") + " WHERE " + cond);
    bind_cond(st);
    page.total = st.step() ? st.int64(0) : 0;
  } catch (const DbError&) {
    page.total = 0;
  }
  // The page walks the (modified_at, file_type) index newest first, skipping the offset inside the
  // index, and reads only the rows it answers.
  auto st = c->prepare(
      "SELECT f.id, f.file_path, f.file_name, f.file_size, f.file_type, f.source, f.modified_at FROM "
      "(SELECT f.id AS id FROM files f INDEXED BY idx_files_modified_type WHERE " +
      cond + " ORDER BY f.modified_at DESC LIMIT ? OFFSET ?) p CROSS JOIN files f ON f.id = p.id "
             "ORDER BY f.modified_at DESC");
  int i = bind_cond(st);
  st.bind(i++, limit.value_or(2000));
  st.bind(i, offset.value_or(0));
  try {
    while (st.step())
      page.files.push_back(
          FileItem{st.int64(0), st.text(1), st.text(2), st.int64(3), st.text(4), st.text(5), st.opt_text(6)});
  } catch (const DbError&) {
  }
  return page;
}

// The smallest and largest year from 2000 on: per class, the ends of the (class, year) index.
YearRange get_type_year_range(Database& db, const std::optional<std::string>& file_type) {
  const bool all = !file_type || file_type->empty() || *file_type == "all";
  std::string sql;
  for (const char* t : kTimelineTypes) {
    if (!all && *file_type != t) continue;
    if (!sql.empty()) sql += " UNION ALL ";
    const std::string where = std::string(" FROM files f INDEXED BY idx_files_type_year WHERE f.file_type = '") + t +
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

}  // namespace

void register_timeline_commands(CommandTable& t) {
  t.add("get_timeline_files", get_timeline_files, State<Database>{"db"}, Arg<std::optional<std::string>>{"fileType"},
        Arg<std::optional<int32_t>>{"yearFrom"}, Arg<std::optional<int32_t>>{"yearTo"},
        Arg<std::optional<int64_t>>{"limit"}, Arg<std::optional<int64_t>>{"offset"});
  t.add("get_type_year_range", get_type_year_range, State<Database>{"db"},
        Arg<std::optional<std::string>>{"fileType"});
}

}  // namespace kolvanet
