/*
 * Fills a FileItem by position from seven consecutive columns starting at `first`, so queries must
 * keep the order of kFileItemColumns.
 */
#include "queries/file_item.h"

namespace kolvanet {

FileItem read_file_item(const Statement& st, int first) {
  FileItem f;
  f.id = st.int64(first);
  f.file_path = st.text(first + 1);
  f.file_name = st.text(first + 2);
  f.file_size = st.int64(first + 3);
  f.file_type = st.text(first + 4);
  f.source = st.text(first + 5);
  f.modified_at = st.opt_text(first + 6);
  return f;
}

}  // namespace kolvanet
