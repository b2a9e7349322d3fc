#pragma once
// The catalogue's own record of what changed in its names, so that the names in memory follow every
// committed change whoever wrote it (this program, another copy of it, kolvanet-dev, the sqlite3
// tool) and nothing that rolled back or failed to commit.
//
// Triggers on `files` (part of the schema, so every writer fires them) add the id of a row to
// `file_name_changes` when its id, name, path, type or modification time changes, when it is deleted,
// and when an UPDATE OR REPLACE of a path deletes another row. Inserts are not recorded (a trigger on
// INSERT would slow every insert of a scan): a reader finds the rows inserted since it last looked as
// ids above the largest one `files` had handed out then. What that leaves out can only be done by
// another program (an insert at an id it chooses at or below that largest one, an INSERT OR REPLACE
// that deletes a row): a reader sees it when it reads everything again, or when, asked to count the
// rows, it finds a row count that differs from its own (then it reads everything again). Only the
// last kKeptChanges changes are kept; `file_name_index_state` 'trimmed' says up to where they were
// dropped, so a reader that is further behind knows to read everything again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/name_table.h"
#include "db/sqlite.h"

namespace kolvanet {

inline constexpr int64_t kKeptChanges = 131072;

// Creates the change table, its triggers and the state table when missing, and replaces a trigger
// whose text differs from this version's (part of create_extra_indexes; no user_version change).
void create_name_changes(Connection& c);

// Where the catalogue stands, read in one statement.
struct NamePosition {
  std::string catalogue;  // the catalogue's identity (a new one after delete_all_data)
  int64_t changes = 0;    // the last recorded change
  int64_t ids = 0;        // the largest id `files` handed out
  int64_t trimmed = 0;    // recorded changes up to this one are dropped

  bool operator==(const NamePosition&) const = default;
};
NamePosition read_name_position(Connection& c);
// Whether a reader at `at` has seen everything a reader at `now` sees.
bool name_position_covers(const NamePosition& at, const NamePosition& now);

// One row read again: its state in the catalogue now (absent when it was deleted).
struct ChangedRow {
  int64_t id = 0;
  bool present = false;
  std::string file_name, file_path, file_type;
  std::optional<std::string> modified_at;
  NameRow row() const;
};
struct NameChanges {
  NamePosition from, to;
  std::vector<ChangedRow> rows;  // by id, each once
  int64_t row_count = -1;        // the rows of `files` at `to` (-1: not counted)
};
// The rows a reader at `from` has to read again to stand where the catalogue stands now, and, when
// `count_rows`, the catalogue's row count (a full count of `files`: for the background, not for a
// search), read in one snapshot of `c`. None when they cannot be known from the record (another
// catalogue, changes already dropped, a position that went back) or when there are more than `most`.
std::optional<NameChanges> read_name_changes(Connection& c, const NamePosition& from, size_t most,
                                             bool count_rows = false);

// Reads every row of `files` by id in one snapshot of `c`, calling `each` until it answers false;
// answers where the catalogue stood.
template <typename F>
NamePosition read_all_names(Connection& c, F&& each);

template <typename F>
NamePosition read_all_names(Connection& c, F&& each) {
  ReadSnapshot snapshot(c);
  NamePosition at = read_name_position(c);
  auto st = c.prepare_once("SELECT id, file_name, file_path, file_type, modified_at FROM files ORDER BY id");
  while (st.step()) {
    NameRow row{st.int64(0), st.text_view(1), st.text_view(2), st.text_view(3), std::nullopt};
    if (!st.is_null(4)) row.modified_at = st.text_view(4);
    if (!each(row)) break;
  }
  return at;
}

}  // namespace kolvanet
