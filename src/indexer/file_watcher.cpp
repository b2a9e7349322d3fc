/*
 * Follows file changes on the watched drives and carries them into the catalogue from one
 * long-running loop. Events from the change source are only collected at first: single paths in
 * one set, roots whose events were lost in another. A timed flush then applies the paths and
 * compares those roots with the catalogue, while a slower timer brings the watches in line with
 * the settings and mounted drives. The collections have no lock because the loop alone touches
 * them; other threads ask for a full comparison through an atomic counter.
 */
#include "indexer/file_watcher.h"

#include <atomic>
#include <map>
#include <set>

#include "base/background.h"
#include "base/error_report.h"
#include "db/settings.h"
#include "indexer/file_scanner.h"
#include "indexer/path_filter.h"
#include "indexer/scan_state.h"
#include "indexer/scan_thumbnails.h"
#include "platform/data_dir.h"
#include "platform/drive_table.h"

namespace kolvanet {

namespace {


// Watched roots are compared as text, so each goes through here first: "/media/x//" becomes
// "/media/x", while "/" stays as it is.
std::string normalized_root(const std::filesystem::path& root) {
  std::string s = root.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// What a drive's watch leaves out: what the scans leave out, and other drives mounted inside it.
ChangeSource::Prune prune_for(const Drive& drive, const std::vector<Drive>& drives) {
  std::set<std::string> nested;
  // The second prefix test leaves out a drive with the same root, which would otherwise prune the
  // whole watch.
  for (const auto& d : drives)
    if (d.letter != drive.letter && path_starts_with(d.root, drive.root) && !path_starts_with(drive.root, d.root))
      nested.insert(normalized_root(d.root));
  const auto data = absolute_data_dir();
  // Everything is captured by value because the source keeps the filter after this call. The
  // nested roots are therefore those known when the watch was made.
  return [root = drive.root, system = drive.letter == 'C', exe = executable_dir(), data, nested](
             const std::string& path) {
    return is_skipped_path(path, root, system) || is_app_path(path, exe, data) || nested.count(path) > 0;
  };
}

// Keeps references to the database, source and clock, which must outlive it.
class Watcher {
 public:
  Watcher(const AppHandle& app, Database& db, ChangeSource& source, std::filesystem::path thumbnails_dir,
          const WatchClock& clock)
      : app_(app), db_(db), source_(source), thumbnails_dir_(std::move(thumbnails_dir)), clock_(clock) {}

  void run() {
    std::atomic<uint64_t>& requests = scan_state(app_).watch_catch_up;
    // Read before the first reload, so a request arriving during it still differs from this number
    // and is answered in the loop.
    uint64_t caught_up = requests.load();
    reload(true);
    auto refreshed = clock_.steady();
    auto batched = clock_.steady();
    for (;;) {
      try {
        // An empty result still falls through to the checks below, so timed work runs without
        // events.
        auto r = source_.next(std::chrono::seconds(1));
        if (r && r->kind == ChangeResult::Kind::Closed) return;
        if (r) take(*r);
        if (const uint64_t asked = requests.load(); asked != caught_up) {
          // Noted before the work starts: a request made during catch_up raises the counter again
          // and gets its own pass. Several requests between two turns share one.
          caught_up = asked;
          catch_up();
          batched = clock_.steady();
        }
        if (clock_.steady() - refreshed >= kWatchRootsRefresh) {
          reload(false);
          refreshed = clock_.steady();
        }
        // Time counts from the last flush, not the last event, so a steady stream of changes
        // cannot put the flush off forever.
        if ((!pending_.empty() || !rescans_.empty()) && clock_.steady() - batched >= kWatchBatchQuiet) {
          flush();
          batched = clock_.steady();
        }
      } catch (const std::exception& e) {
        report_error(std::string("[watcher] ") + e.what());
      }
    }
  }

 private:
  void take(const ChangeResult& r) {
    switch (r.kind) {
      case ChangeResult::Kind::Paths:
        pending_.insert(r.paths.begin(), r.paths.end());
        break;
      case ChangeResult::Kind::Error:
        report_error("[watcher] event error: " + r.error);
        break;
      case ChangeResult::Kind::Rescan:
        rescans_.insert(r.paths.begin(), r.paths.end());
        break;
      case ChangeResult::Kind::RootGone:
        // Watched again at a later reload, once the drive is back.
        for (const auto& root : r.paths)
          std::erase_if(watched_, [&](const auto& entry) { return entry.second == root; });
        break;
      case ChangeResult::Kind::Closed:
        break;
    }
  }

  // Brings the watches in line with the scan-time keys and the drive table.
  void reload(bool at_start) {
    const auto letters = load_watch_roots(db_);
    const auto drives = current_drives();
    std::set<char> wanted;
    for (const auto& l : letters) wanted.insert(l[0]);
    for (auto it = watched_.begin(); it != watched_.end();) {
      auto d = find_drive(drives, it->first);
      // A drive that moved from /media/a to /media/b fails this test, is unwatched here and is
      // watched at its new root by the loop below.
      if (wanted.count(it->first) && d && normalized_root(d->root) == it->second) {
        ++it;
        continue;
      }
      source_.unwatch(it->second);  // source removed, drive gone or mounted elsewhere
      it = watched_.erase(it);
    }
    for (const auto& l : letters) {
      const char letter = l[0];
      if (watched_.count(letter)) continue;
      auto d = find_drive(drives, letter);
      const std::string root = d ? normalized_root(d->root) : l + "盘";
      try {
        // Thrown so that an absent drive takes the same path as a failed watch.
        if (!d) throw std::runtime_error("drive not present");
        source_.watch(root, prune_for(*d, drives));
        // Entered only once watch has returned; after a failure the letter stays absent and the
        // next reload tries again.
        watched_[letter] = root;
      } catch (const std::exception& e) {
        // Reported only at the start, or a drive left unplugged would repeat the message at every
        // reload.
        if (at_start) report_error("[watcher] " + root + " watch failed: " + e.what());
      }
    }
  }

  void flush() {
    PendingPaths batch;
    batch.swap(pending_);
    // Paths handed back by the call become the new pending set and wait for the next flush.
    pending_ = apply_watch_changes(app_, db_, batch, thumbnails_dir_, clock_);
    std::set<std::string> roots;
    roots.swap(rescans_);
    for (const auto& root : roots) rescan(root);
  }

  // Every watched drive (the roots read afresh) is compared with the catalogue; what was waiting is
  // covered by the rescans.
  void catch_up() {
    reload(false);
    pending_.clear();
    rescans_.clear();
    for (const auto& [letter, root] : watched_) rescan(root);
  }

  // Changes were lost: the drive is compared with the catalogue as a rescan does.
  void rescan(const std::string& root) {
    char letter = 0;
    for (const auto& [l, r] : watched_)
      if (r == root) letter = l;
    // The root may have lost its watch since the rescan was asked for; then there is nothing to
    // compare.
    if (!letter) return;
    {
      auto c = db_.conn();
      auto v = settings::get(*c, "auto_index");
      // A setting that was never stored counts as on.
      if (v && *v != "1") return;
    }
    auto drive = find_drive(current_drives(), letter);
    if (!drive) return;
    try {
      CacheScanThumbnails thumbs(thumbnails_dir_);
      // The source text must match the one stored in the rows, such as "D盘", because the rescan
      // loads its known files by it.
      ScanContext ctx{db_, drive->root, std::string(1, letter) + "盘", watch_source_type(drive->kind), thumbs};
      // The count covers rows written and deleted, so an unchanged drive sends no event.
      if (rescan_directory(ctx) > 0) app_.emit("files:changed", true);
    } catch (const std::exception& e) {
      // Caught here so that one failing drive does not keep the remaining roots from their rescan.
      report_error("[watcher] rescan of " + root + " failed: " + e.what());
    }
  }

  AppHandle app_;
  Database& db_;
  ChangeSource& source_;
  std::filesystem::path thumbnails_dir_;
  const WatchClock& clock_;
  std::map<char, std::string> watched_;  // letter → the root being watched
  PendingPaths pending_;
  std::set<std::string> rescans_;
};

}  // namespace

// Opens a database object of its own and blocks until the source closes. A failure to open the
// database or create the source is reported and ends the loop before any watching starts.
void watcher_loop(const AppHandle& app, const std::filesystem::path& data_dir,
                  const std::filesystem::path& thumbnails_dir, const WatcherOptions& options) {
  std::unique_ptr<Database> db;
  try {
    db = Database::open(data_dir);
  } catch (const std::exception& e) {
    report_error(std::string("[watcher] db error: ") + e.what());
    return;
  }
  std::shared_ptr<ChangeSource> source;
  try {
    source = options.make_source ? options.make_source() : std::shared_ptr<ChangeSource>(make_inotify_change_source());
  } catch (const std::exception& e) {
    report_error(std::string("[watcher] create failed: ") + e.what());
    return;
  }
  try {
    Watcher(app, *db, *source, thumbnails_dir, options.clock ? *options.clock : system_watch_clock()).run();
  } catch (const std::exception& e) {
    report_error(std::string("[watcher] ") + e.what());
  }
}

// Returns at once; the loop notices the raised counter on a later turn.
void request_watch_catch_up(const AppHandle& app) { scan_state(app).watch_catch_up.fetch_add(1); }

void start_watcher(AppHandle app, std::filesystem::path data_dir, std::filesystem::path thumbnails_dir) {
  // The closure owns its copies, since the thread runs on after this function has returned.
  start_service_thread("watcher", "file watcher",
                       [app = std::move(app), data = std::move(data_dir), thumbs = std::move(thumbnails_dir)] {
                         watcher_loop(app, data, thumbs);
                       });
}

}  // namespace kolvanet
