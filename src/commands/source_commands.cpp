// Commands about sources: scans, discovery, lists, statistics, pages of files, scan times, the
// automatic indexing switch and removal of data. Bodies in src/indexer/ (scheduler.cpp,
// source_discovery.cpp, sources.cpp).
#include "cloud/cloud_index.h"
#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "indexer/scan_thumbnails.h"
#include "indexer/scheduler.h"
#include "indexer/source_discovery.h"
#include "indexer/sources.h"
#include "thumbnail/thumbnail_cache.h"

namespace kolvanet {

// Registers the commands that list, scan and remove sources. Most entries pass their decoded
// arguments straight on; the scan entries first wrap the thumbnail cache directory for the scan,
// and the removal entries stop cloud work before they delete. The descriptors after each callable
// stand in the order of its parameters, and that order differs between commands, so the two must
// be changed together.
void register_source_commands(CommandTable& t) {
  t.add("get_sources", [](Database& db) { return get_sources(db); }, State<Database>{"db"});
  t.add("get_online_usb", [](Database& db) { return get_online_usb(db); }, State<Database>{"db"});
  t.add("get_scan_times", [](Database& db) { return get_scan_times(db); }, State<Database>{"db"});
  t.add("get_db_stats", [](Database& db) { return get_db_stats(db); }, State<Database>{"db"});
  t.add("get_source_stats", [](Database& db, const std::string& source) { return get_source_stats(db, source); },
        State<Database>{"db"}, Arg<std::string>{"source"});
  // Absent filters and page bounds arrive as nullopt; no default is filled in here.
  t.add("get_files_by_source", get_files_by_source, State<Database>{"db"}, Arg<std::string>{"source"},
        Arg<std::optional<std::string>>{"fileType"}, Arg<std::optional<int32_t>>{"yearFrom"},
        Arg<std::optional<int32_t>>{"yearTo"}, Arg<std::optional<int64_t>>{"offset"},
        Arg<std::optional<int64_t>>{"limit"});
  t.add("get_auto_index", [](Database& db) { return get_auto_index(db); }, State<Database>{"db"});
  t.add("set_auto_index", set_auto_index, App{}, Arg<bool>{"enabled"}, State<Database>{"db"});
  t.add("scan_source",
        [](const AppHandle& app, Database& db, ThumbnailManager& thumb, const std::string& type,
           const std::optional<std::string>& name) {
          // Shared ownership lets a holder keep the thumbnail object alive after this lambda has
          // returned.
          return scan_source(app, db, std::make_shared<CacheScanThumbnails>(thumb.cache_dir), type, name);
        },
        App{}, State<Database>{"db"}, State<ThumbnailManager>{"thumb"}, Arg<std::string>{"sourceType"},
        Arg<std::optional<std::string>>{"sourceName"});
  t.add("start_auto_scan",
        [](const AppHandle& app, Database& db, ThumbnailManager& thumb, const std::vector<std::string>& drives) {
          start_auto_scan(app, db, std::make_shared<CacheScanThumbnails>(thumb.cache_dir), drives);
          // The page gets 0 whenever the call returns normally; it says nothing about what was
          // scanned.
          return 0;
        },
        App{}, State<Database>{"db"}, State<ThumbnailManager>{"thumb"}, Arg<std::vector<std::string>>{"drives"});
  t.add("has_auto_scan_consent", [](Database& db) { return has_auto_scan_consent(db); }, State<Database>{"db"});
  t.add("detect_available_sources", [](Database& db) { return detect_available_sources(db); },
        State<Database>{"db"});
  // A cloud drive's run under way is stopped first, so that nothing it would still write lands after
  // the removal; its thumbnails are in the cloud cache.
  t.add(
      "remove_source_data",
      [](const std::string& name, bool keep, Database& db, ThumbnailManager& thumb, const AppHandle& app) {
        // The mark in the name decides both steps below: whether a run is stopped and which cache
        // directory the thumbnails are removed from. A name without the mark uses the main cache.
        const bool cloud = cloud_key_mark(name).has_value();
        if (cloud) stop_cloud_work(app, name);
        const auto cache = cloud ? cloud_thumbnail_dir(thumb.cache_dir) : thumb.cache_dir;
        // The callback captures cache by reference, so it is valid only until this lambda returns
        // and must not be stored for later work.
        return remove_source_data(
            name, keep, db, [&](const std::string& p) { remove_cached_thumbnail(p, cache); }, app);
      },
      Arg<std::string>{"sourceName"}, Arg<bool>{"keepSource"}, State<Database>{"db"}, State<ThumbnailManager>{"thumb"},
      App{});
  t.add(
      "delete_all_data",
      [](Database& db, const AppHandle& app) {
        // Passes no drive name, as everything is about to go, and comes before the deletion for
        // the same reason as in remove_source_data.
        stop_cloud_work(app, std::nullopt);
        delete_all_data(db, app);
      },
      State<Database>{"db"}, App{});
}

}  // namespace kolvanet
