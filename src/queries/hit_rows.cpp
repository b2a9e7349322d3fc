/*
 * Fetches the rows of a list of ids with one query and keys them by id, while SQL decides for each
 * row whether its name or path matches the pattern.
 */
#include "queries/hit_rows.h"

namespace kolvanet {

std::unordered_map<int64_t, HitRow> hit_rows(Connection& c, const std::vector<int64_t>& ids,
                                             const std::string& pattern) {
  std::unordered_map<int64_t, HitRow> rows;
  if (ids.empty()) return rows;
  // The ids travel as one JSON array parameter, so the statement text stays the same for any
  // number of them.
  const std::string list = json_id_list(ids);
  auto st = c.prepare(
      "SELECT f.id, f.file_name, f.file_path, f.file_size, f.file_type, f.source, f.modified_at, "
      "(f.file_name LIKE ?2 ESCAPE '\\' OR f.file_path LIKE ?2 ESCAPE '\\') FROM files f "
      "WHERE f.id IN (SELECT value FROM json_each(?1))");
  st.bind_all(list, pattern);
  try {
    while (st.step())
      rows[st.int64(0)] = HitRow{
          NameMatch{st.text(1), st.text(2), st.int64(3), st.text(4), st.text(5), st.opt_text(6)}, st.int64(7) != 0};
  } catch (const DbError&) {
  }
  return rows;
}

}  // namespace kolvanet
