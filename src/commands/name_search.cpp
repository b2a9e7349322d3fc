#include "commands/name_search.h"

#include <limits>

#include "db/name_index.h"

namespace kolvanet {

int64_t* class_count(TypeCounts& counts, std::string_view t) {
  if (t == "image") return &counts.image;
  if (t == "document") return &counts.document;
  if (t == "video") return &counts.video;
  if (t == "audio") return &counts.audio;
  if (t == "software") return &counts.software;
  if (t == "other") return &counts.other;
  return nullptr;
}

int64_t clamp_limit(uint64_t limit) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(limit > kMax ? kMax : limit);
}

namespace {

// The whole-table statements read the covering index idx_files_name_search (modified_at, file_type,
// file_name, file_path) instead of the table, whose rows may carry 2 KB embeddings. Newest first is
// the index's own order, so the rows statement stops at its limit.
constexpr const char* kScanCount =
    "SELECT file_type, COUNT(*) FROM files INDEXED BY idx_files_name_search "
    "WHERE (file_name LIKE ?1 OR file_path LIKE ?1) GROUP BY file_type";
constexpr const char* kScanRowsAll =
    "SELECT f.file_name, f.file_path, f.file_size, f.file_type, f.source, f.modified_at FROM "
    "(SELECT id FROM files INDEXED BY idx_files_name_search WHERE (file_name LIKE ?1 OR file_path LIKE ?1) "
    "ORDER BY modified_at DESC LIMIT ?3) m CROSS JOIN files f ON f.id = m.id ORDER BY f.modified_at DESC";
constexpr const char* kScanRowsType =
    "SELECT f.file_name, f.file_path, f.file_size, f.file_type, f.source, f.modified_at FROM "
    "(SELECT id FROM files INDEXED BY idx_files_name_search WHERE (file_name LIKE ?1 OR file_path LIKE ?1) "
    "AND file_type = ?2 ORDER BY modified_at DESC LIMIT ?3) m CROSS JOIN files f ON f.id = m.id "
    "ORDER BY f.modified_at DESC";

// The index proposes candidates (?4, a trigram query); the LIKE on the row decides.
constexpr const char* kIndexCandidates =
    "SELECT COUNT(*) FROM (SELECT rowid FROM file_name_index WHERE file_name_index MATCH ?1 LIMIT ?2)";
constexpr const char* kIndexCount =
    "SELECT f.file_type, COUNT(*) FROM file_name_index x CROSS JOIN files f ON f.id = x.rowid "
    "WHERE file_name_index MATCH ?4 AND (f.file_name LIKE ?1 OR f.file_path LIKE ?1) GROUP BY f.file_type";
constexpr const char* kIndexRowsAll =
    "SELECT f.file_name, f.file_path, f.file_size, f.file_type, f.source, f.modified_at "
    "FROM file_name_index x CROSS JOIN files f ON f.id = x.rowid "
    "WHERE file_name_index MATCH ?4 AND (f.file_name LIKE ?1 OR f.file_path LIKE ?1) "
    "ORDER BY f.modified_at DESC LIMIT ?3";
constexpr const char* kIndexRowsType =
    "SELECT f.file_name, f.file_path, f.file_size, f.file_type, f.source, f.modified_at "
    "FROM file_name_index x CROSS JOIN files f ON f.id = x.rowid "
    "WHERE file_name_index MATCH ?4 AND (f.file_name LIKE ?1 OR f.file_path LIKE ?1) AND f.file_type = ?2 "
    "ORDER BY f.modified_at DESC LIMIT ?3";

// Binds the parameters a statement names (?1 pattern, ?2 type, ?3 limit, ?4 index query).
void bind_search(Statement& st, const std::string& pattern, const std::optional<std::string>& type, int64_t limit,
                 const std::optional<std::string>& match) {
  sqlite3_stmt* raw = st.raw();
  const int n = sqlite3_bind_parameter_count(raw);
  for (int i = 1; i <= n; ++i) {
    const char* name = sqlite3_bind_parameter_name(raw, i);
    std::string_view key = name ? name : "";
    if (key == "?1") st.bind(i, pattern);
    else if (key == "?2") st.bind(i, type.value_or(""));
    else if (key == "?3") st.bind(i, limit);
    else if (key == "?4") st.bind(i, match.value_or(""));
  }
}

// True when the index may answer: the query has a literal run of three characters, the index is in
// step with `files`, and it proposes few enough candidates that looking each up beats a scan.
bool use_index(Connection& c, const std::optional<std::string>& match) {
  if (!match) return false;
  try {
    if (!name_index_in_step(c)) return false;
    auto st = c.prepare(kIndexCandidates);
    st.bind_all(*match, kIndexCandidateCap + 1);
    return st.step() && st.int64(0) <= kIndexCandidateCap;
  } catch (const DbError&) {
    return false;  // no index in this catalogue: read the table
  }
}

}  // namespace

NameSearchResult run_name_search(Connection& c, const std::string& query, const std::optional<std::string>& file_type,
                                 uint64_t limit, NamePlan* plan) {
  const std::string pattern = "%" + query + "%";
  const std::optional<std::string> type =
      file_type && *file_type != "all" ? file_type : std::optional<std::string>{};
  const std::optional<std::string> match = name_index_match(query);
  const bool indexed = use_index(c, match);
  if (plan) *plan = indexed ? NamePlan::kIndex : NamePlan::kScan;

  NameSearchResult r;
  {
    auto st = c.prepare(indexed ? kIndexCount : kScanCount);
    bind_search(st, pattern, type, 0, match);
    try {
      while (st.step()) {
        if (sqlite3_column_type(st.raw(), 0) != SQLITE_TEXT) continue;
        if (int64_t* slot = class_count(r.counts, st.text_view(0))) *slot = st.int64(1);
      }
    } catch (const DbError&) {
      // a failure while stepping keeps the counts read so far
    }
  }
  const TypeCounts& k = r.counts;
  r.counts.all = k.image + k.document + k.video + k.audio + k.software + k.other;

  const char* rows_sql = indexed ? (type ? kIndexRowsType : kIndexRowsAll) : (type ? kScanRowsType : kScanRowsAll);
  auto st = c.prepare(rows_sql);
  bind_search(st, pattern, type, clamp_limit(limit), match);
  try {
    while (st.step()) {
      if (sqlite3_column_type(st.raw(), 0) != SQLITE_TEXT || sqlite3_column_type(st.raw(), 1) != SQLITE_TEXT)
        continue;
      r.rows.push_back(NameMatch{st.text(0), st.text(1), st.int64(2), st.text(3), st.text(4), st.opt_text(5)});
    }
  } catch (const DbError&) {
    // keep the rows read so far
  }
  return r;
}

}  // namespace kolvanet
