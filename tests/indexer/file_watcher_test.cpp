#include "indexer/file_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "command_harness.h"
#include "fake_watch_clock.h"
#include "indexer/file_scanner.h"
#include "indexer/scan_thumbnails.h"
#include "indexer/scheduler.h"
#include "media_fixtures.h"
#include "platform/change_source_fake.h"
#include "wait_until.h"

namespace kolvanet {
namespace {

using namespace std::chrono_literals;
using test::CommandHarness;
using test::TempDir;
using test::wait_until;


// Passes everything on to another source and counts the watches, so a test knows when the watcher
// has its drives in place.
struct CountingSource : ChangeSource {
  explicit CountingSource(std::shared_ptr<ChangeSource> s) : inner(std::move(s)) {}
  void watch(const std::string& root, Prune prune) override {
    inner->watch(root, std::move(prune));
    ++watches;
  }
  void unwatch(const std::string& root) override { inner->unwatch(root); }
  std::optional<ChangeResult> next(std::chrono::milliseconds t) override { return inner->next(t); }
  void close() override { inner->close(); }
  std::shared_ptr<ChangeSource> inner;
  std::atomic<int> watches{0};
};

// The watcher's time runs only while it waits: each wait that ends with nothing moves the watcher's
// clock by the whole wait it asked for, while the source itself is given a twentieth of it in real
// time (a file being written still settles in real time). No ticker thread; the quiet time and the
// roots refresh come after the watcher's own waits, in order.
struct ClockedSource : ChangeSource {
  ClockedSource(std::shared_ptr<ChangeSource> inner, std::shared_ptr<test::FakeWatchClock> clock)
      : inner(std::move(inner)), clock(std::move(clock)) {}
  void watch(const std::string& root, Prune prune) override { inner->watch(root, std::move(prune)); }
  void unwatch(const std::string& root) override { inner->unwatch(root); }
  std::optional<ChangeResult> next(std::chrono::milliseconds t) override {
    auto r = inner->next(t / 20);
    if (!r) clock->advance(t);
    return r;
  }
  void close() override { inner->close(); }
  std::shared_ptr<ChangeSource> inner;
  std::shared_ptr<test::FakeWatchClock> clock;
};

// The watcher loop on its own thread, on a clock moved by its waits (ClockedSource).
class RunningWatcher {
 public:
  RunningWatcher(CommandHarness& h, std::shared_ptr<ChangeSource> source)
      : source_(std::make_shared<ClockedSource>(std::move(source), clock_)) {
    WatcherOptions options;
    options.make_source = [s = source_] { return s; };
    options.clock = clock_;
    loop_ = std::thread([&h, options] { watcher_loop(h.app, h.dir.path(), h.dir.path() / "thumbnails", options); });
  }
  ~RunningWatcher() {
    source_->close();
    loop_.join();
  }

 private:
  std::shared_ptr<test::FakeWatchClock> clock_ = std::make_shared<test::FakeWatchClock>();
  std::shared_ptr<ChangeSource> source_;
  std::thread loop_;
};

std::vector<std::string> paths_below(CommandHarness& h, const std::filesystem::path& root) {
  std::vector<std::string> out;
  auto c = h.db->conn();
  auto q = c->prepare(
      "SELECT f.file_path, e.taken_at FROM files f LEFT JOIN exif_data e ON e.file_id = f.id ORDER BY f.file_path");
  while (q.step()) out.push_back(q.text(0).substr(root.string().size() + 1) + (q.is_null(1) ? "" : " exif"));
  return out;
}

int64_t id_of(CommandHarness& h, const std::filesystem::path& p) {
  return h.db->conn()->query_int64("SELECT id FROM files WHERE file_path = ?1", p.string()).value_or(-1);
}

bool has_event(CommandHarness& h, const std::string& e) {
  auto events = h.sink->lines();
  return std::find(events.begin(), events.end(), e) != events.end();
}

TEST(FileWatcher, CopyRenameDeleteOnAScannedDrive) {
  if (!test::have_tool("exiftool") || !test::have_tool("convert")) GTEST_SKIP() << "exiftool or ImageMagick missing";
  CommandHarness h;
  TempDir drives;
  const auto root = drives / "D";
  test::write_drive_map(drives / "map.json", {{"D", root, "Fixed"}});
  test::ScopedEnv env("KOLVANET_DRIVE_MAP", (drives / "map.json").string());
  test::write_file(root / "old/keep.txt", "x");
  record_scan_time(*h.db, "D盘");
  CacheScanThumbnails scan_thumbs(h.dir / "thumbnails");
  scan_directory(ScanContext{*h.db, root, "D盘", "local", scan_thumbs}, h.app);

  TempDir staging;
  for (const char* name : {"p1", "p2", "p3"}) {
    auto p = staging / (std::string(name) + ".jpg");
    ASSERT_TRUE(test::run("convert -size 64x48 gradient:red-blue " + test::quoted(p) +
                          " && exiftool -q -overwrite_original -DateTimeOriginal='2020:01:02 03:04:05' " +
                          test::quoted(p)));
  }
  auto counting = std::make_shared<CountingSource>(make_inotify_change_source());
  RunningWatcher watcher(h, counting);
  ASSERT_TRUE(wait_until([&] { return counting->watches == 1; }));
  h.sink->clear();

  // A folder of photos copied in: rows with their capture data within five seconds.
  std::filesystem::copy(staging.path(), root / "photos", std::filesystem::copy_options::recursive);
  ASSERT_TRUE(wait_until([&] {
    return paths_below(h, root).size() == 4 && paths_below(h, root)[3] == "photos/p3.jpg exif";
  })) << testing::PrintToString(paths_below(h, root));
  EXPECT_EQ(paths_below(h, root), (std::vector<std::string>{"old/keep.txt", "photos/p1.jpg exif", "photos/p2.jpg exif",
                                                            "photos/p3.jpg exif"}));
  EXPECT_TRUE(has_event(h, "files:changed true"));

  // One renamed, one deleted.
  const int64_t id1 = id_of(h, root / "photos/p1.jpg"), id2 = id_of(h, root / "photos/p2.jpg");
  h.sink->clear();
  std::filesystem::rename(root / "photos/p1.jpg", root / "photos/p1b.jpg");
  std::filesystem::remove(root / "photos/p2.jpg");
  const std::vector<std::string> after = {"old/keep.txt", "photos/p1b.jpg exif", "photos/p3.jpg exif"};
  ASSERT_TRUE(wait_until([&] { return paths_below(h, root) == after; }))
      << testing::PrintToString(paths_below(h, root));
  EXPECT_TRUE(wait_until([&] {
    return has_event(h, "file:deleted " + std::to_string(id1)) && has_event(h, "file:deleted " + std::to_string(id2)) &&
           has_event(h, "files:changed true");
  })) << testing::PrintToString(h.sink->lines());

  // The folder renamed: its rows follow, and files written into it afterwards arrive under the new path.
  std::filesystem::rename(root / "photos", root / "album");
  test::write_file(root / "album/new.txt", "y");
  const std::vector<std::string> renamed = {"album/new.txt", "album/p1b.jpg exif", "album/p3.jpg exif", "old/keep.txt"};
  ASSERT_TRUE(wait_until([&] { return paths_below(h, root) == renamed; }))
      << testing::PrintToString(paths_below(h, root));
  EXPECT_EQ(h.db->conn()->query_text("PRAGMA integrity_check"), "ok");
}

// Deleting to the Trash moves the file into the home's Trash (with its .trashinfo beside it, as GIO
// writes them): the row goes, and nothing of the Trash comes in.
TEST(FileWatcher, FileDeletedToTheTrashDoesNotComeBack) {
  CommandHarness h;
  TempDir drives;
  const auto root = drives / "D";
  test::write_drive_map(drives / "map.json", {{"D", root, "Fixed"}});
  test::ScopedEnv env("KOLVANET_DRIVE_MAP", (drives / "map.json").string());
  const auto trash = root / "home/u/.local/share/Trash";
  std::filesystem::create_directories(trash / "files");
  std::filesystem::create_directories(trash / "info");
  test::write_file(root / "home/u/Pictures/a.jpg", "picture");
  record_scan_time(*h.db, "D盘");
  CacheScanThumbnails scan_thumbs(h.dir / "thumbnails");
  scan_directory(ScanContext{*h.db, root, "D盘", "local", scan_thumbs}, h.app);
  ASSERT_EQ(paths_below(h, root), std::vector<std::string>{"home/u/Pictures/a.jpg"});

  auto counting = std::make_shared<CountingSource>(make_inotify_change_source());
  RunningWatcher watcher(h, counting);
  ASSERT_TRUE(wait_until([&] { return counting->watches == 1; }));
  test::write_file(trash / "info/a.jpg.trashinfo", "[Trash Info]\nPath=/home/u/Pictures/a.jpg\n");
  std::filesystem::rename(root / "home/u/Pictures/a.jpg", trash / "files/a.jpg");
  test::write_file(root / "after.txt", "written after the deletion");  // arrives in this batch or a later one
  ASSERT_TRUE(wait_until([&] { return id_of(h, root / "after.txt") > 0; }));
  EXPECT_EQ(paths_below(h, root), std::vector<std::string>{"after.txt"});
}

TEST(FileWatcher, WatchesFollowTheScanTimeKeysAndTheDriveTable) {
  CommandHarness h;
  TempDir drives;
  const auto d = drives / "D", e = drives / "E", f = drives / "F";
  for (const auto& p : {d, e, f, d / "mnt"}) std::filesystem::create_directories(p);
  auto plug = [&](bool with_f) {
    std::vector<test::MapDrive> map = {{"D", d, "Fixed"}, {"E", e, "Removable"}, {"G", d / "mnt", "Removable"}};
    if (with_f) map.push_back({"F", f, "Fixed"});
    test::write_drive_map(drives / "map.json", map);
  };
  plug(false);
  test::ScopedEnv env("KOLVANET_DRIVE_MAP", (drives / "map.json").string());
  h.sql("INSERT INTO key_value (key, value) VALUES ('last_scan_D盘', 't'), ('last_scan_F盘', 't')");
  auto fake = std::make_shared<FakeChangeSource>();
  RunningWatcher watcher(h, fake);
  using Roots = std::set<std::string>;

  // D is watched; F, scanned before but absent, is watched once it is plugged in.
  ASSERT_TRUE(wait_until([&] { return fake->watched() == Roots{d.string()}; }));
  EXPECT_TRUE(fake->pruned(d.string(), (d / "node_modules").string()));
  EXPECT_TRUE(fake->pruned(d.string(), (d / "mnt").string()));  // another drive mounted inside
  EXPECT_FALSE(fake->pruned(d.string(), (d / "photos").string()));
  plug(true);
  ASSERT_TRUE(wait_until([&] { return fake->watched() == Roots{d.string(), f.string()}; }));

  // A newly scanned drive joins.
  h.sql("INSERT INTO key_value (key, value) VALUES ('last_scan_E盘', 't')");
  ASSERT_TRUE(wait_until([&] { return fake->watched().count(e.string()) == 1; }));
  test::write_file(e / "new.txt", "x");
  fake->push_paths({(e / "new.txt").string()});
  // (written once it is old enough on the watcher's clock)
  ASSERT_TRUE(wait_until([&] { return id_of(h, e / "new.txt") > 0; }));
  EXPECT_EQ(h.db->conn()->query_text("SELECT source || '/' || source_type FROM files"), "E盘/usb");

  // A removed source is watched no longer, and its files are not added again.
  ASSERT_TRUE(h.call("remove_source_data", R"({"sourceName":"D盘","keepSource":false})").ok);
  ASSERT_TRUE(wait_until([&] { return fake->watched().count(d.string()) == 0; }));
  test::write_file(d / "late.txt", "x");
  test::write_file(e / "later.txt", "x");
  fake->push_paths({(d / "late.txt").string(), (e / "later.txt").string()});
  ASSERT_TRUE(wait_until([&] { return id_of(h, e / "later.txt") > 0; }));
  EXPECT_EQ(id_of(h, d / "late.txt"), -1);

  // Lost changes: the drive is rescanned.
  test::write_file(e / "missed.txt", "x");
  fake->push({ChangeResult::Kind::Rescan, {e.string()}, {}});
  ASSERT_TRUE(wait_until([&] { return id_of(h, e / "missed.txt") > 0; }));

  // A drive whose root went away is watched again at a later reload.
  fake->unwatch(e.string());
  fake->push({ChangeResult::Kind::RootGone, {e.string()}, {}});
  ASSERT_TRUE(wait_until([&] { return fake->watched().count(e.string()) == 1; }));
}

// Automatic indexing off: what the watcher sees is dropped. Turned on again, the watched drives are
// brought up to date: the change it saw and the ones it never heard of alike.
TEST(FileWatcher, TurningAutomaticIndexingOnCatchesUp) {
  CommandHarness h;
  TempDir drives;
  const auto d = drives / "D";
  test::write_drive_map(drives / "map.json", {{"D", d, "Fixed"}});
  test::ScopedEnv env("KOLVANET_DRIVE_MAP", (drives / "map.json").string());
  test::write_file(d / "old.txt", "x");
  record_scan_time(*h.db, "D盘");
  CacheScanThumbnails scan_thumbs(h.dir / "thumbnails");
  scan_directory(ScanContext{*h.db, d, "D盘", "local", scan_thumbs}, h.app);
  auto fake = std::make_shared<FakeChangeSource>();
  RunningWatcher watcher(h, fake);
  ASSERT_TRUE(wait_until([&] { return fake->watched().count(d.string()) == 1; }));

  ASSERT_TRUE(h.call("set_auto_index", R"({"enabled":false})").ok);
  test::write_file(d / "seen.txt", "x");
  test::write_file(d / "unseen.txt", "x");
  std::filesystem::remove(d / "old.txt");
  fake->push_paths({(d / "seen.txt").string(), (d / "old.txt").string()});

  ASSERT_TRUE(h.call("set_auto_index", R"({"enabled":true})").ok);
  const std::vector<std::string> now = {"seen.txt", "unseen.txt"};
  EXPECT_TRUE(wait_until([&] { return paths_below(h, d) == now; })) << testing::PrintToString(paths_below(h, d));
}

}  // namespace
}  // namespace kolvanet
