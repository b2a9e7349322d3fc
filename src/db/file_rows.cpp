/*
 * Deletes rows of files, leaving the commit to the caller.
 */
#include "db/file_rows.h"

namespace kolvanet {

bool remove_file_row(Connection& w, int64_t id) { return w.execute("DELETE FROM files WHERE id = ?1", id) > 0; }

// The delete trigger still records each row's id.
void remove_all_file_rows(Connection& w) { w.exec("DELETE FROM files"); }

}  // namespace kolvanet
