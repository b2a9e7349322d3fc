// Commands about sources: lists, statistics, pages of files, scan times, the automatic indexing
// switch and removal of data. Bodies in src/indexer/sources.cpp.
#include "app/dispatcher.h"
#include "commands/registry.h"
#include "indexer/sources.h"

namespace kolvanet {

void register_source_commands(CommandTable& t) {
  t.add("get_sources", [](Database& db) { return get_sources(db); }, State<Database>{"db"});
  t.add("get_online_usb", [](Database& db) { return get_online_usb(db); }, State<Database>{"db"});
  t.add("get_scan_times", [](Database& db) { return get_scan_times(db); }, State<Database>{"db"});
  t.add("get_db_stats", [](Database& db) { return get_db_stats(db); }, State<Database>{"db"});
  t.add("get_source_stats", [](Database& db, const std::string& source) { return get_source_stats(db, source); },
        State<Database>{"db"}, Arg<std::string>{"source"});
  t.add("get_files_by_source", get_files_by_source, State<Database>{"db"}, Arg<std::string>{"source"},
        Arg<std::optional<std::string>>{"fileType"}, Arg<std::optional<int32_t>>{"yearFrom"},
        Arg<std::optional<int32_t>>{"yearTo"}, Arg<std::optional<int64_t>>{"offset"},
        Arg<std::optional<int64_t>>{"limit"});
  t.add("get_auto_index", [](Database& db) { return get_auto_index(db); }, State<Database>{"db"});
  t.add("set_auto_index", set_auto_index, Arg<bool>{"enabled"}, State<Database>{"db"});
  t.add("delete_all_data", [](Database& db, const AppHandle& app) { delete_all_data(db, app); },
        State<Database>{"db"}, App{});
}

}  // namespace kolvanet
