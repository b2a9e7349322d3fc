#pragma once
// The catalogue's tables, indexes and migrations (schema version 7), the default tags and the reset
// run at every start.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace kolvanet {

inline constexpr int kSchemaVersion = 8;

// Creates the base tables and indexes when missing; a no-op on an existing catalogue.
void run_schema_batch(Connection& c);
// Brings the file from its user_version up to 7; the caller holds the transaction.
void run_migrations(Connection& c);
// Indexes that speed up queries without changing any result; they do not change user_version.
// Any of them that is missing (dropped by a scan that was then killed) is made again, except the
// deferrable ones when `deferrable` is false (a running scan holds them deferred and makes them).
void create_extra_indexes(Connection& c, bool deferrable = true);
// The secondary indexes of `files` and `exif_data` that no write of a scan reads and that a scan
// writes at scattered keys (all but the unique path, a source's paths and the partial reset index): a
// scan that adds many rows drops them and makes them once at its end, one sort each, which costs less
// than keeping them row by row. Each is a CREATE INDEX IF NOT EXISTS statement.
struct IndexDef {
  std::string name;
  std::string sql;
};
const std::vector<IndexDef>& deferrable_indexes();
// The key that the capture-day index holds for a capture-time column: "-MM-DD" for a time in the
// full layout "YYYY-MM-DD HH:MM:SS" (where such a text can occur nowhere else), '' for any other
// text. Queries use the same expression so that the index serves them.
std::string taken_day_key(std::string_view column);
// Inserts the four default tags when the tags table is empty.
void seed_default_tags(Connection& c);
// Clears the legacy analysis columns and drops the legacy tables; only rows that hold a value are
// rewritten. Errors are ignored by the caller.
void run_per_start_reset(Connection& c);

// ---- The catalogue's identity ----------------------------------------------------------------
// A random id made with the catalogue and kept in it (key_value 'catalogue_id'): data saved from one
// catalogue (the picture search's graphs) is never taken for another one, nor for the same file
// recreated after damage or deletion.
inline constexpr const char* kCatalogueIdKey = "catalogue_id";
// Stores a new random id unless one is stored; run with the schema batch and after the catalogue was
// emptied (delete_all_data, which gives it a new identity).
void ensure_catalogue_id(Connection& c);
// The stored id; empty when there is none.
std::string catalogue_id(Connection& c);
// The folder that holds the catalogue file of a connection; empty for an in-memory catalogue.
std::filesystem::path catalogue_folder(Connection& c);
// The folder beside the catalogue file where index data derived from it is kept (the picture search's
// saved graphs).
std::filesystem::path catalogue_index_dir(const std::filesystem::path& catalogue_folder);
// Removes every index file derived from the catalogue in `catalogue_folder`: that folder, and the
// saved graphs that earlier versions kept beside the catalogue file (remove_legacy_index_files).
void remove_catalogue_index_data(const std::filesystem::path& catalogue_folder);
void remove_legacy_index_files(const std::filesystem::path& catalogue_folder);

}  // namespace kolvanet
