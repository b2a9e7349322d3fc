#pragma once
// The catalogue's tables, indexes and migrations (schema version 7), the default tags and the reset
// run at every start.
#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace kolvanet {

inline constexpr int kSchemaVersion = 8;

// Creates the base tables and indexes when missing; a no-op on an existing catalogue.
void run_schema_batch(Connection& c);
// Brings the file from its user_version up to 7; the caller holds the transaction.
void run_migrations(Connection& c);
// Indexes that speed up queries without changing any result; they do not change user_version.
void create_extra_indexes(Connection& c);
// The key that the capture-day index holds for a capture-time column: "-MM-DD" for a time in the
// full layout "YYYY-MM-DD HH:MM:SS" (where such a text can occur nowhere else), '' for any other
// text. Queries use the same expression so that the index serves them.
std::string taken_day_key(std::string_view column);
// Inserts the four default tags when the tags table is empty.
void seed_default_tags(Connection& c);
// Clears the legacy analysis columns and drops the legacy tables; only rows that hold a value are
// rewritten. Errors are ignored by the caller.
void run_per_start_reset(Connection& c);

}  // namespace kolvanet
