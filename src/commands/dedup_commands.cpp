// The duplicate analysis: starting and stopping a run, paging its stored groups, the sources to
// choose from, deleting the unwanted copies, and the events of photos, videos and documents. Bodies in
// src/dedup/.
#include "commands/dispatcher.h"
#include "commands/file_services.h"
#include "commands/registry.h"
#include "db/database.h"
#include "deletion/deletion_door.h"
#include "dedup/dedup_results.h"
#include "dedup/dedup_run.h"
#include "dedup/dedup_state.h"
#include "dedup/dedup_sources.h"
#include "dedup/event_clustering.h"

namespace kolvanet {

namespace {

// Reads one slice of the groups kept in the shared dedup state; nothing is computed or queried
// from the database here.
DedupGroupPage get_dedup_groups(const AppHandle& app, const std::string& layer, uint64_t offset, uint64_t limit) {
  auto page = dedup_state(app).results.page(layer, offset, limit);
  // An empty optional means there is no page to give for this layer, and it becomes a failed reply
  // with this text, distinct from a page that was returned.
  if (!page) throw CommandError("no data");
  return std::move(*page);
}

DeleteDuplicatesResult delete_duplicates(const AppHandle& app, Database& db, FileServices& files,
                                         const std::vector<int64_t>& ids, const std::optional<std::string>& mode,
                                         std::optional<bool> not_identical_confirmed) {
  DeletionOptions options;
  // Only the exact text "permanent" deletes for good. A missing mode, or any other text such as
  // "Permanent", leaves the option false.
  options.permanent = mode.value_or("recycle") == "permanent";
  // A confirmation that is absent or null counts as not given, so the page has to send true
  // explicitly.
  options.not_identical_confirmed = not_identical_confirmed.value_or(false);
  // The guard judges a source by its name and kind, while the services carry the trash and the
  // hooks that keep thumbnails and stored groups in step.
  return remove_catalogued_files(db, ids, options, deletion_guard(db, files), deletion_services(app, db, files));
}

}  // namespace

void register_dedup_commands(CommandTable& t) {
  t.add("run_all_dedup",
        [](const AppHandle& app, std::optional<std::vector<std::string>> sources) {
          start_dedup_analysis(app, std::move(sources));
        },
        App{}, Arg<std::optional<std::vector<std::string>>>{"sources"});
  t.add("cancel_dedup", [](const AppHandle& app) { cancel_dedup(app); }, App{});
  t.add("get_dedup_groups", get_dedup_groups, App{}, Arg<std::string>{"layer"}, Arg<uint64_t>{"offset"},
        Arg<uint64_t>{"limit"});
  t.add("get_dedup_sources", [](Database& db) { return get_dedup_sources(db); }, State<Database>{"db"});
  t.add("delete_duplicates", delete_duplicates, App{}, State<Database>{"db"}, State<FileServices>{"services"},
        Arg<std::vector<int64_t>>{"fileIds"}, Arg<std::optional<std::string>>{"deleteMode"},
        Arg<std::optional<bool>>{"notIdenticalConfirmed"});
  t.add("get_event_clusters", get_event_clusters, State<Database>{"db"},
        Arg<std::optional<std::string>>{"clusterType"});
}

}  // namespace kolvanet
