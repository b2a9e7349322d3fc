#pragma once
// The catalogue rows of files found by the picture search, for merging into a name search's
// results: each row marked whether its name or path also matches the name search's pattern.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/sqlite.h"
#include "queries/name_search.h"

namespace kolvanet {

struct HitRow {
  NameMatch file;
  bool by_name = false;  // the name or the path matches the pattern
};

// The rows of these file ids by id (ids without a row are left out; a failure while reading keeps
// the rows read so far). `pattern` is a name search's LIKE pattern (name_like_pattern).
std::unordered_map<int64_t, HitRow> hit_rows(Connection& c, const std::vector<int64_t>& ids,
                                             const std::string& pattern);

}  // namespace kolvanet
