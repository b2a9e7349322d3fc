#pragma once
// The one way catalogue rows of `files` are removed (the rows that refer to them go by their foreign
// keys; the names in memory learn of it from the catalogue's record of changes). Called on the
// writing connection, inside the writer's transaction.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace kolvanet {

// Removes the row of `id`; answers whether there was one.
bool remove_file_row(Connection& w, int64_t id);

// Removes the rows that `where` (a condition on files, its values bound from ?1 on) selects; answers
// their ids.
template <typename... A>
std::vector<int64_t> remove_file_rows_where(Connection& w, std::string_view where, const A&... args) {
  std::vector<int64_t> ids;
  {
    auto st = w.prepare("SELECT id FROM files WHERE " + std::string(where));
    st.bind_all(args...);
    while (st.step()) ids.push_back(st.int64(0));
  }
  std::vector<int64_t> removed;
  for (int64_t id : ids)
    if (remove_file_row(w, id)) removed.push_back(id);
  return removed;
}

// Empties `files`.
void remove_all_file_rows(Connection& w);

}  // namespace kolvanet
