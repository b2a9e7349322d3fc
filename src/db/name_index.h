#pragma once
// The names of the catalogue kept in memory for the name search: every row's file name and folder
// (ASCII letters folded to lower case, as LIKE compares them), its type and its modification time,
// a few tens of bytes per file. It answers exactly what the search's LIKE statements answer; until
// it is loaded, or while it may be behind the catalogue, the statements answer.
//
// Writers keep it in step by calling name_index_upsert after inserting a row or changing it, with
// the name, path, type and time they wrote, and name_index_remove after deleting a row (both on the
// writing connection). A change reaches the memory when its transaction commits and is dropped when
// it rolls back. The catalogue counts the changes (file_name_index_state 'version', written once per
// transaction just before it commits) and records the largest id seen ('max_id'), so a change the
// memory did not see — one written by another process, or an insert by a writer that skips these
// calls — shows as a catalogue ahead of the memory: the statements answer and the memory is read
// again in the background.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.h"

namespace kolvanet {

class Database;

// Creates the state table when missing and drops the trigram index of earlier versions (part of
// create_extra_indexes).
void create_name_index(Connection& c);

// A row of `files` as just written.
struct NameRow {
  int64_t id = 0;
  std::string_view file_name, file_path, file_type;
  std::optional<std::string_view> modified_at;
};
void name_index_upsert(Connection& c, const NameRow& row);
void name_index_remove(Connection& c, int64_t id);
// After rows were written without the calls above: records the catalogue as it is now, so that a
// loaded memory reads it again.
void name_index_rebuild(Connection& c);
// At start-up (on a background thread): records the catalogue as it is and loads the memory from
// one read of `files`. Answers whether the memory is ready.
bool name_index_sync(Database& db);
// True when every id `files` handed out went through the calls above.
bool name_index_in_step(Connection& c);

// Loads (or reads again) the memory of the catalogue from one read of `files`, taking the write
// lock only for the moment its snapshot starts. Runs on the calling thread.
void name_memory_load(Database& db);
// Starts name_memory_load in the background when a search found the memory behind the catalogue.
void name_memory_catch_up(Database& db);
// Bytes the memory of the catalogue of `c` holds (0 when none is loaded).
size_t name_memory_bytes(Connection& c);

struct NameMemoryAnswer {
  std::vector<std::pair<std::string, int64_t>> type_counts;  // rows per file_type value
  std::vector<int64_t> ids;  // of the asked type, newest first (no time last), ties by id descending
};
// The rows whose file_name or file_path contains `needle` (ASCII letters in any case), when the
// memory of this catalogue is loaded and not behind it as `c` sees it; none otherwise.
std::optional<NameMemoryAnswer> name_memory_search(Connection& c, std::string_view needle,
                                                   const std::optional<std::string>& file_type, int64_t limit);

// The order of the name search's answer: newest modification time first (compared as text), rows
// without one last, ties by larger id first.
bool name_order_before(const std::optional<std::string_view>& a_time, int64_t a_id,
                       const std::optional<std::string_view>& b_time, int64_t b_id);

}  // namespace kolvanet
