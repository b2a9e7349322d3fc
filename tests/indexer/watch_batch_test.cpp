/*
 * Feeds batches of changed paths to the file watcher's update step and checks the resulting rows,
 * events and paths to retry. Drives sets up a harness, a drive map with several kinds of drive,
 * and a fake clock. PathsOnDisk runs a table in which each case prepares files and rows, applies
 * one batch and compares all three results. The other tests follow one photo from creation to
 * deletion and check which scan settings make a drive watched.
 */
#include "indexer/watch_batch.h"
#include "platform/held_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "base/local_time.h"
#include "command_harness.h"
#include "fake_watch_clock.h"
#include "media_fixtures.h"
#include "platform/data_dir.h"
#include "platform/data_dir_testing.h"
#include "thumbnail/thumbnail_cache.h"

namespace kolvanet {
namespace {

using test::CommandHarness;
using test::TempDir;

// Sets a file's modification time `seconds_ago` before now (negative: in the future).
void set_age(const std::filesystem::path& p, int seconds_ago) {
  // The first entry is the access time and the second the modification time; both are set to the
  // same moment.
  struct timespec ts[2];
  ::clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec -= seconds_ago;
  ts[1] = ts[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

// Drives D (fixed), E (removable), F (fixed, never scanned) and Z (remote) in a drive map.
struct Drives {
  CommandHarness h;
  TempDir dir;
  std::unique_ptr<test::ScopedEnv> env;
  // Tests move this clock forward to let a file settle, so no test has to sleep.
  test::FakeWatchClock clock;

  Drives() {
    plug({"D", "E", "F", "Z"});
    env = std::make_unique<test::ScopedEnv>("KOLVANET_DRIVE_MAP", (dir / "map.json").string());
    // F is left out on purpose: it is mapped but has no scan time. The "local" and cloud keys are
    // there to be ignored as drives.
    h.sql(
        "INSERT INTO key_value (key, value) VALUES ('last_scan_D盘', 't'), ('last_scan_E盘', 't'), "
        "('last_scan_Z盘', 't'), ('last_scan_local', 't'), ('last_scan_百度网盘', 't')");
  }
  // Rewrites the whole map, so leaving out a letter unplugs that drive. Its folder stays on disk.
  void plug(const std::vector<std::string>& letters) {
    std::vector<test::MapDrive> map;
    for (const auto& l : letters) {
      std::filesystem::create_directories(dir / l);
      const char* kind = l == "E" ? "Removable" : l == "Z" ? "Remote" : "Fixed";
      map.push_back({l, dir / l, kind});
    }
    test::write_drive_map(dir / "map.json", map);
  }
  std::string path(const std::string& rel) const { return (dir / rel).string(); }
  // The default age of an hour is old enough to be indexed at once, while 0 makes a file look as
  // if it were still being written.
  void file(const std::string& rel, int seconds_ago = 3600, const std::string& content = "x") {
    test::write_file(dir / rel, content);
    set_age(dir / rel, seconds_ago);
  }
  // A catalogue row of the drive named by the path's first letter.
  void row(int id, const std::string& rel, const std::string& sha = "",
           const std::string& modified = "2000-01-01 00:00:00", int64_t size = 1) {
    // The source type is 'local' even for a row on E, which tells rows placed by a test
    // ("E盘/local") from rows written by the code under test ("E盘/usb"). An empty hash is stored as
    // NULL, so rows() prints no "sha" for it.
    auto w = h.db->write_lock();
    std::string source = rel.substr(0, 1) + "盘";
    w->execute(
        "INSERT INTO files (id, file_path, file_name, file_size, file_type, source, source_type, modified_at, "
        "sha256_hash) VALUES (?1, ?2, 'n', ?3, 'document', ?4, 'local', ?5, NULLIF(?6, ''))",
        static_cast<int64_t>(id), path(rel), size, source, modified, sha);
  }
  // "#id rel source/type", with " sha" when a content hash is stored.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    auto c = h.db->conn();
    auto q = c->prepare("SELECT id, file_path, source, source_type, sha256_hash FROM files ORDER BY id");
    while (q.step()) {
      std::string p = q.text(1);
      std::string rel = p.rfind(dir.path().string() + "/", 0) == 0 ? p.substr(dir.path().string().size() + 1) : p;
      out.push_back("#" + std::to_string(q.int64(0)) + " " + rel + " " + q.text(2) + "/" + q.text(3) +
                    (q.is_null(4) ? "" : " sha"));
    }
    return out;
  }
  // Applies the paths as one batch and returns those to try again later, both relative to the
  // temporary folder.
  std::vector<std::string> apply(const std::vector<std::string>& rels) {
    PendingPaths pending;
    for (const auto& r : rels) pending.insert(path(r));
    std::vector<std::string> later;
    for (const auto& p : apply_watch_changes(h.app, *h.db, pending, h.dir / "thumbnails", clock))
      later.push_back(p.substr(dir.path().string().size() + 1));
    return later;
  }
};

// A file held set aside by the case that needs one.
std::unique_ptr<HeldFile> g_aside;

// The expected lists are complete, so an extra row or event fails a case too. Prepared rows have
// ids above 100, while a file added to an empty catalogue gets id 1, which shows whether a row was
// kept or made anew.
struct Case {
  const char* name;
  std::function<void(Drives&)> setup;
  std::vector<std::string> paths;
  std::vector<std::string> rows;
  std::vector<std::string> events;
  std::vector<std::string> later = {};
};

const std::string kChanged = "files:changed true";

TEST(WatchBatch, PathsOnDisk) {
  const std::vector<Case> cases = {
      {"new file on a fixed drive",
       [](Drives& d) { d.file("D/a/n.txt"); },
       {"D/a/n.txt"},
       {"#1 D/a/n.txt D盘/local"},
       {kChanged}},
      {"removable drive", [](Drives& d) { d.file("E/p.txt"); }, {"E/p.txt"}, {"#1 E/p.txt E盘/usb"}, {kChanged}},
      {"remote drive", [](Drives& d) { d.file("Z/p.txt"); }, {"Z/p.txt"}, {"#1 Z/p.txt Z盘/"}, {kChanged}},
      {"drive never scanned", [](Drives& d) { d.file("F/p.txt"); }, {"F/p.txt"}, {}, {}},
      {"file still being written waits", [](Drives& d) { d.file("D/f.txt", 0); }, {"D/f.txt"}, {}, {}, {"D/f.txt"}},
      {"modification time in the future",
       [](Drives& d) { d.file("D/f.txt", -3600); },
       {"D/f.txt"},
       {"#1 D/f.txt D盘/local"},
       {kChanged}},
      {"deleted file", [](Drives& d) { d.row(101, "D/gone.txt"); }, {"D/gone.txt"}, {}, {"file:deleted 101", kChanged}},
      {"created and deleted within one batch", [](Drives&) {}, {"D/never.txt"}, {}, {kChanged}},
      {"deleted folder takes the rows below it",
       [](Drives& d) {
         // dir2 and dir.txt begin with the same letters as the deleted folder but do not lie below
         // it. A bare prefix match on "D/dir" would wrongly delete rows 104 and 105.
         d.row(102, "D/dir/a.txt");
         d.row(103, "D/dir/sub/b.txt");
         d.row(104, "D/dir2/c.txt");
         d.row(105, "D/dir.txt");
       },
       {"D/dir"},
       {"#104 D/dir2/c.txt D盘/local", "#105 D/dir.txt D盘/local"},
       {"file:deleted 102", "file:deleted 103", kChanged}},
      {"a new folder gives nothing",
       [](Drives& d) { std::filesystem::create_directories(d.dir / "D/new"); },
       {"D/new"},
       {},
       {}},
      {"a folder where a file was",
       [](Drives& d) {
         // The path exists, but no longer as a file, so its old row has to go as if the file had
         // been deleted.
         d.row(106, "D/x");
         std::filesystem::create_directories(d.dir / "D/x");
       },
       {"D/x"},
       {},
       {"file:deleted 106", kChanged}},
      {"skipped folders",
       [](Drives& d) {
         // The skipped folder may sit anywhere in the path: node_modules is at the drive's root
         // here, Build one level down.
         d.file("D/node_modules/p/a.txt");
         d.file("D/src/Build/b.txt");
       },
       {"D/node_modules/p/a.txt", "D/src/Build/b.txt"},
       {},
       {}},
      {"every Trash form at any depth",
       [](Drives& d) {
         d.file("D/.Trash/1000/files/a.txt");
         d.file("D/x/.Trashes/501/b.txt");
         d.file("D/$RECYCLE.BIN/S-1/c.txt");
       },
       {"D/.Trash/1000/files/a.txt", "D/x/.Trashes/501/b.txt", "D/$RECYCLE.BIN/S-1/c.txt"},
       {},
       {}},
      {"a file a deletion set aside for a moment keeps its row",
       [](Drives& d) {
         d.file("D/s.txt");
         d.row(111, "D/s.txt");
         // Static because the file stays set aside after this setup function returns, until the
         // loop resets g_aside. Meanwhile the path looks deleted, so the expected result is no
         // deletion event and the path returned for a later try.
         static AsideJournal journal(d.dir / "journal");
         g_aside = std::make_unique<HeldFile>(std::move(*HeldFile::open(d.path("D/s.txt")).file));
         ASSERT_FALSE(g_aside->set_aside(journal));
       },
       {"D/s.txt"},
       {"#111 D/s.txt D盘/local"},
       {},
       {"D/s.txt"}},
      {"the application's own folder",
       [](Drives& d) {
         // Changes a process-wide setting, which the loop puts back after the batch; otherwise
         // later cases would run with this folder as the application's own.
         replace_data_dir_for_testing(d.dir / "D/appdata");
         d.file("D/appdata/thumbnails/t.jpg");
       },
       {"D/appdata/thumbnails/t.jpg"},
       {},
       {}},
      {"auto_index 0 drops the batch",
       [](Drives& d) {
         d.h.sql("INSERT INTO key_value (key, value) VALUES ('auto_index', '0')");
         d.file("D/n.txt");
         // Without the setting this row would be deleted. Its survival shows that removals are
         // dropped as well as additions, and nothing is returned for later.
         d.row(110, "D/gone.txt");
       },
       {"D/n.txt", "D/gone.txt"},
       {"#110 D/gone.txt D盘/local"},
       {}},
      {"auto_index 1",
       [](Drives& d) {
         d.h.sql("INSERT INTO key_value (key, value) VALUES ('auto_index', '1')");
         d.file("D/n.txt");
       },
       {"D/n.txt"},
       {"#1 D/n.txt D盘/local"},
       {kChanged}},
      {"unplugged drive keeps its rows",
       [](Drives& d) {
         // The file is missing just as in the "deleted file" case. What differs is that its drive
         // is no longer in the map, so its absence says nothing about deletion.
         d.row(107, "E/gone.txt");
         d.plug({"D", "F", "Z"});
       },
       {"E/gone.txt"},
       {"#107 E/gone.txt E盘/local"},
       {}},
      {"changed file keeps its id and loses its hash",
       [](Drives& d) {
         // The row says 1 byte and the year 2000, while the file has 7 bytes and a recent time.
         // The hash described the old content and is cleared; the id stays, so tags tied to it
         // still apply.
         d.row(108, "D/c.txt", "abc");
         d.file("D/c.txt", 3600, "changed");
       },
       {"D/c.txt"},
       {"#108 D/c.txt D盘/local"},
       {kChanged}},
      {"unchanged file is left alone",
       [](Drives& d) {
         d.file("D/u.txt");
         struct stat st {};
         ::stat(d.path("D/u.txt").c_str(), &st);
         // Row and file agree in size (1 byte) and in modification time, written as the same local
         // time text. That has to be enough to leave the hash alone and send no event.
         d.row(109, "D/u.txt", "abc", local_time_text(st.st_mtim.tv_sec));
       },
       {"D/u.txt"},
       {"#109 D/u.txt D盘/local sha"},
       {}},
      {"link to a file on another drive",
       [](Drives& d) {
         // The link lies on D, which is watched, but its target is on F. No row may appear under
         // either path.
         d.file("F/t.txt");
         std::filesystem::create_symlink(d.dir / "F/t.txt", d.dir / "D/l.txt");
       },
       {"D/l.txt"},
       {},
       {}},
      {"link to a file on the same drive",
       [](Drives& d) {
         // The row takes the link's own path; t.txt gets none because it was not in the batch.
         d.file("D/t.txt");
         std::filesystem::create_symlink(d.dir / "D/t.txt", d.dir / "D/l.txt");
       },
       {"D/l.txt"},
       {"#1 D/l.txt D盘/local"},
       {kChanged}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new catalogue and sink for every case, so ids start again at 1 and no events carry over.
    Drives d;
    c.setup(d);
    auto later = d.apply(c.paths);
    // Undoes the change that the "application's own folder" case makes, before any check can fail.
    replace_data_dir_for_testing(d.h.dir.path());
    EXPECT_EQ(d.rows(), c.rows);
    EXPECT_EQ(d.h.sink->lines(), c.events);
    EXPECT_EQ(later, c.later);
    // Releases the held file while the case's folder still exists, since d is destroyed at the end
    // of this pass.
    g_aside.reset();
  }
}

TEST(WatchBatch, PicturesGetExifAndThumbnailOnceSettled) {
  if (!test::have_tool("exiftool") || !test::have_tool("convert")) GTEST_SKIP() << "exiftool or ImageMagick missing";
  Drives d;
  const auto photo = d.dir / "D/p.jpg";
  const auto preview = d.dir / "preview.jpg";
  // The embedded preview is plain green and the photo is a red and blue gradient. A cached
  // thumbnail identical to the preview must therefore come from the embedded one and not from
  // scaling the photo.
  ASSERT_TRUE(test::run("convert -size 640x480 gradient:red-blue " + test::quoted(photo) +
                        " && convert -size 160x120 xc:green " + test::quoted(preview) +
                        " && exiftool -q -overwrite_original '-ThumbnailImage<=" + preview.string() +
                        "' -DateTimeOriginal='2021:05:06 07:08:09' " + test::quoted(photo)));
  // Just written: no row yet, and the path is kept for later.
  EXPECT_EQ(d.apply({"D/p.jpg"}), std::vector<std::string>{"D/p.jpg"});
  EXPECT_TRUE(d.rows().empty());
  // Once it has been quiet long enough, it is written in full.
  d.clock.advance(std::chrono::seconds(4));
  EXPECT_TRUE(d.apply({"D/p.jpg"}).empty());
  EXPECT_EQ(d.rows(), std::vector<std::string>{"#1 D/p.jpg D盘/local"});
  // EXIF writes the date with colons, "2021:05:06"; the stored form uses dashes.
  EXPECT_EQ(d.h.db->conn()->query_text("SELECT taken_at FROM exif_data"), "2021-05-06 07:08:09");
  auto thumb = thumbnail_cache_path(d.h.dir / "thumbnails", photo.string());
  EXPECT_EQ(test::read_file(thumb), test::read_file(preview));
  // One event for two batches: the first, which only postponed the photo, sent none.
  EXPECT_EQ(d.h.sink->lines(), std::vector<std::string>{kChanged});
  // Deleted: the row and the thumbnail go.
  std::filesystem::remove(photo);
  d.apply({"D/p.jpg"});
  EXPECT_TRUE(d.rows().empty());
  // Uses the cache path worked out before the deletion, as it is derived from the photo's path and
  // not from its content.
  EXPECT_FALSE(std::filesystem::exists(thumb));
}

TEST(WatchBatch, WatchedDriveLetters) {
  // A key counts when exactly one capital letter stands between the prefix and 盘. That rules out
  // "e", "ZZ", a key with something before the prefix and "Q" without the suffix. Letters keep the
  // order in which they were given: D, A, Z.
  EXPECT_EQ(watched_drive_letters({"last_scan_D盘", "last_scan_local", "last_scan_百度网盘", "last_scan_阿里云盘",
                                   "last_scan_e盘", "last_scan_ZZ盘", "xlast_scan_E盘", "last_scan_A盘",
                                   "last_scan_Z盘", "last_scan_Q"}),
            (std::vector<std::string>{"D", "A", "Z"}));
  Drives d;
  // F is mapped but was never scanned, so it is not watched; the remote drive Z is.
  EXPECT_EQ(load_watch_roots(*d.h.db), (std::vector<std::string>{"D", "E", "Z"}));
}

}  // namespace
}  // namespace kolvanet
