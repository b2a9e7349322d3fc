#pragma once
// Matching a search text against the names in memory: the rows whose file name or path contains it
// (ASCII letters in any case, every other byte only itself), as LIKE '%text%' finds them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/name_table.h"

namespace kolvanet {

struct NameMemoryAnswer {
  std::vector<std::pair<std::string, int64_t>> type_counts;  // rows per file_type value
  std::vector<int64_t> ids;  // of the asked type, newest first (no time last), ties by id descending
};

// Folders are matched first, once each; then every row by its folder's answer and its own name and
// last component. A text holding "/" can only meet a row's own part of its path across the "/"
// before its last component, so it is never looked for in joined texts.
NameMemoryAnswer match_names(const NameTable& table, std::string_view needle,
                             const std::optional<std::string>& file_type, int64_t limit);

}  // namespace kolvanet
