#pragma once
// One catalogued file by its catalogue path: its id, whether it is catalogued (and as a cloud
// drive's key), its detail with what its picture tells, and the pictures and videos of its day.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "queries/records.h"

namespace kolvanet {

// The id of the catalogued file at this path; throws DbError when there is none.
int64_t file_id_by_path(Connection& c, const std::string& path);

// Whether the path is catalogued, and whether as the key of a cloud drive's file (no local file,
// whatever local path it looks like).
enum class CataloguedPath { kAbsent, kLocal, kCloud };
CataloguedPath catalogued_path(Database& db, const std::string& path);

// The file's row and its picture data; none when the path is not catalogued or the query fails.
std::optional<FileDetail> file_detail(Database& db, const std::string& path);

// Up to `limit` pictures and videos of the file's day (its capture time, else its modification
// time), in time order; none when the file has no time or the query fails.
std::vector<AdjacentFileItem> same_day_files(Database& db, const std::string& path, int64_t limit);

}  // namespace kolvanet
