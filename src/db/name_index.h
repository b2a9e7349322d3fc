#pragma once
// The names of the catalogue kept in memory for the name search (name_table.h), one per catalogue
// file in the process. It answers exactly what the search's LIKE statements answer; until it is
// loaded, or while it is far behind the catalogue, the statements answer.
//
// It follows every committed change whoever wrote it: the catalogue records its changes itself
// (name_changes.h), and a search first reads what changed since the memory's position, in one
// snapshot of its own connection, so it sees only committed changes and none that rolled back or
// failed to commit. A few thousand changed rows are read by the search itself; more, or a change it
// cannot account for (another catalogue, changes already dropped from the record), make the
// statements answer while the memory is brought up to date, or read again whole, in the background.
// What the record cannot name (another program's insert at an id it chose, or its INSERT OR REPLACE)
// is seen when the memory is read again whole, or when a background catch-up, which counts the rows
// (a search does not: that costs milliseconds per million rows), finds a count that differs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/name_match.h"
#include "db/sqlite.h"

namespace kolvanet {

class Database;

// Creates the catalogue's record of changes (part of create_extra_indexes).
void create_name_index(Connection& c);

// Loads (or reads again) the memory of the catalogue from one snapshot of `files`, on the calling
// thread. Answers whether the memory is ready (false when it could not hold the catalogue, or the
// read failed).
bool name_memory_load(Database& db);
// Starts bringing the memory up to date in the background when a search found it behind, or when
// `changed` (a writer of this process that wrote many rows says so, so that the next search finds
// few changes to read), unless it is being brought up to date already.
void name_memory_catch_up(Database& db, bool changed = false);
// Bytes the memory of the catalogue of `c` holds (0 when none is loaded).
size_t name_memory_bytes(Connection& c);

// The rows whose file_name or file_path contains `needle` (ASCII letters in any case), when the
// memory of this catalogue is loaded and, once it read the changes, not behind it as `c` sees it;
// none otherwise.
std::optional<NameMemoryAnswer> name_memory_search(Connection& c, std::string_view needle,
                                                   const std::optional<std::string>& file_type, int64_t limit);

// The order of the name search's answer: newest modification time first (compared as text), rows
// without one last, ties by larger id first.
bool name_order_before(const std::optional<std::string_view>& a_time, int64_t a_id,
                       const std::optional<std::string_view>& b_time, int64_t b_id);

}  // namespace kolvanet
