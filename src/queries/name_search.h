#pragma once
// The name search shared by `search` and `search_files`: files whose name or path contains the
// query (LIKE %query% with the query's own %, _ and \ escaped, so every character of it is
// literal), counted per class, and the newest matches up to a limit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <functional>

#include "queries/records.h"
#include "db/database.h"

namespace kolvanet {

struct NameMatch {
  std::string file_name;
  std::string file_path;
  int64_t file_size = 0;
  std::string file_type;
  std::string source;
  std::optional<std::string> modified_at;
};

struct NameSearchResult {
  TypeCounts counts;  // `all` is the sum of the six classes
  std::vector<NameMatch> rows;
};

// What answered a search (for the tests and the benchmark): the names in memory, the statements
// over `files`, or nothing (a pattern longer than SQLite's LIKE evaluates matches no row).
enum class NamePlan { kScan, kMemory, kNone };

// The LIKE pattern of a query: %query% with %, _ and \ escaped (used with ESCAPE '\').
std::string name_like_pattern(std::string_view query);

// Further reading connections that a scan may split its work over (none when all are busy).
using ExtraReaders = std::function<std::optional<ReadGuard>()>;

// Counts and rows of a name search. Throws DbError when a statement cannot be prepared or bound.
NameSearchResult run_name_search(Connection& c, const std::string& query, const std::optional<std::string>& file_type,
                                 uint64_t limit, NamePlan* plan = nullptr, const ExtraReaders& extra = {});

// The class counter of a file type: one of the six classes, or none for any other value.
int64_t* class_count(TypeCounts& counts, std::string_view file_type);

// A LIMIT value: the unsigned limit clamped to the signed 64-bit range.
int64_t clamp_limit(uint64_t limit);

// Ids as one JSON array text, bound to one parameter and read with json_each(?), so a statement
// over any number of ids keeps one SQL text (one cached statement).
std::string json_id_list(const std::vector<int64_t>& ids);

// Most parts a scan of the whole catalogue is split into.
inline constexpr size_t kScanParts = 8;

}  // namespace kolvanet
