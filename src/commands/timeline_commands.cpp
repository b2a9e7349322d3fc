// The timeline (`get_timeline_files`) and its span of years (`get_type_year_range`): pictures,
// videos, documents and audio, newest first. The queries are in queries/timeline.h.
#include <algorithm>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "db/database.h"
#include "queries/timeline.h"

namespace kolvanet {

namespace {

TimelinePage get_timeline_files(Database& db, const std::optional<std::string>& file_type,
                                std::optional<int32_t> year_from, std::optional<int32_t> year_to,
                                std::optional<int64_t> limit, std::optional<int64_t> offset) {
  return timeline_page(db, file_type, year_from, year_to, limit.value_or(2000),
                       std::max<int64_t>(offset.value_or(0), 0));
}

}  // namespace

void register_timeline_commands(CommandTable& t) {
  t.add("get_timeline_files", get_timeline_files, State<Database>{"db"}, Arg<std::optional<std::string>>{"fileType"},
        Arg<std::optional<int32_t>>{"yearFrom"}, Arg<std::optional<int32_t>>{"yearTo"},
        Arg<std::optional<int64_t>>{"limit"}, Arg<std::optional<int64_t>>{"offset"});
  t.add("get_type_year_range", timeline_year_range, State<Database>{"db"},
        Arg<std::optional<std::string>>{"fileType"});
}

}  // namespace kolvanet
