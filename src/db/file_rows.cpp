#include "db/file_rows.h"

#include "db/name_index.h"

namespace kolvanet {

bool remove_file_row(Connection& w, int64_t id) {
  if (w.execute("DELETE FROM files WHERE id = ?1", id) == 0) return false;
  name_index_remove(w, id);
  return true;
}

void remove_all_file_rows(Connection& w) {
  w.exec("DELETE FROM files");
  name_index_rebuild(w);  // empty, and in step with the empty catalogue
}

}  // namespace kolvanet
