#pragma once
// A trigram index over file names and paths that narrows a name search to candidate rows. It never
// decides a result: every candidate is re-checked with the search's own LIKE, and a search whose
// query has no literal run of three characters, or whose index is not in step with `files`, reads
// `files` directly.
//
// Writers keep it in step by calling name_index_upsert after inserting a row or changing its
// file_name or file_path, and name_index_remove after deleting a row (both on the writing
// connection, inside the writer's transaction). The index counts its rows and remembers the largest
// id it has seen; when the count differs from `files`, or `files` has handed out a later id, the
// search does not use it, so a writer that forgets an insert or a delete costs speed, never a
// result. (A writer that changes a name or path in place without name_index_upsert is not caught.)
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace kolvanet {

class Database;

// Creates the index and its state table when missing (part of create_extra_indexes).
void create_name_index(Connection& c);

void name_index_upsert(Connection& c, int64_t id, std::string_view file_name, std::string_view file_path);
void name_index_remove(Connection& c, int64_t id);
// For a writer that inserts many rows in one transaction: the index row of an id that `files` has
// just handed out (AUTOINCREMENT never hands one out twice, so the index cannot hold it yet), and
// then, once for all of them, name_index_count_new with how many were added and the largest id.
void name_index_insert_new(Connection& c, int64_t id, std::string_view file_name, std::string_view file_path);
void name_index_count_new(Connection& c, int64_t rows, int64_t max_id);
// Refills the index from `files` in one transaction (holds the writer for the whole catalogue).
void name_index_rebuild(Connection& c);
// Brings the index in step with `files` in chunks of ids, taking the write lock once per chunk so
// that other writers are held up only briefly; marks it in step at the end when the row counts
// agree. For a catalogue written before its writers kept the index (run on a background thread).
// Answers whether the index is in step afterwards.
bool name_index_sync(Database& db);
// True when the index holds as many rows as `files` and has seen the last id `files` handed out.
bool name_index_in_step(Connection& c);

// The literal runs of at least three characters of a LIKE query (split at % and _), or none.
std::vector<std::string> literal_runs(std::string_view query);
// The index query that every row matching %query% satisfies: the conjunction of at most
// kMatchTrigrams distinct trigrams of its literal runs; none when it has no literal run of three
// characters. A longer query is narrowed to a few of its trigrams, spread over it, so that a pasted
// text of any length costs the index little: with `rows_of` (the rows that hold a quoted term, or a
// cap), the rarest of kProbedTrigrams are kept, and one that no row holds is answered alone.
using TrigramRows = std::function<int64_t(const std::string& quoted_term)>;
inline constexpr size_t kMatchTrigrams = 4;
inline constexpr size_t kProbedTrigrams = 32;
std::optional<std::string> name_index_match(std::string_view query, const TrigramRows& rows_of = {});

}  // namespace kolvanet
