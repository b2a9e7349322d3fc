#include "indexer/file_scanner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <set>

#include "base/background.h"
#include "base/local_time.h"
#include "command_harness.h"
#include "db/name_index.h"
#include "indexer/scan_thumbnails.h"
#include "indexer/sources.h"
#include "media_fixtures.h"
#include "thumbnail/thumbnail_cache.h"
#include "wait_until.h"

namespace kolvanet {
namespace {

using test::CommandHarness;
using test::TempDir;

struct RecordingThumbnails : ScanThumbnails {
  std::vector<std::string> made, removed;
  void picture(const std::string& p) override { made.push_back(p); }
  void video(const std::string& p) override { made.push_back(p); }
  void remove(const std::string& p) override { removed.push_back(p); }
};

void make_files(const std::filesystem::path& dir, int n, const std::string& ext = ".txt") {
  for (int i = 0; i < n; ++i) test::write_file(dir / ("f" + std::to_string(i) + ext), "x");
}

void set_mtime(const std::filesystem::path& p, time_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

int64_t count(CommandHarness& h, const std::string& sql) { return *h.db->conn()->query_int64(sql); }

// Makes folders unreadable for the walk, since tests run as root and permissions do not stop them.
struct FailingWalker : FileWalker {
  std::set<std::string> unreadable;
  int open_dir(const std::string& path, bool is_root) const override {
    if (unreadable.count(path)) return -1;
    return FileWalker::open_dir(path, is_root);
  }
};

TEST(FullScan, ProgressAndCounts) {
  for (int n : {250, 500, 1001}) {
    CommandHarness h;
    TempDir root;
    make_files(root.path() / "a", n / 2);
    make_files(root.path() / "b" / "c", n - n / 2);
    RecordingThumbnails thumbs;
    ScanContext ctx{*h.db, root.path(), "D盘", "local", thumbs};
    EXPECT_EQ(scan_directory(ctx, h.app), static_cast<uint64_t>(n));
    EXPECT_EQ(count(h, "SELECT COUNT(*) FROM files WHERE source = 'D盘' AND source_type = 'local'"), n);
    auto events = h.sink->lines();
    ASSERT_EQ(events.size(), static_cast<size_t>(n / 100));
    EXPECT_EQ(events.back(), "scan:progress {\"files_found\":" + std::to_string(n / 100 * 100) + "}");
    // A second scan adds nothing and answers the same count.
    EXPECT_EQ(scan_directory(ctx, h.app), static_cast<uint64_t>(n));
    EXPECT_EQ(count(h, "SELECT COUNT(*) FROM files"), n);
  }
}

// A full scan reads a picture's head once for its EXIF row and its embedded preview: the row and the
// thumbnail are those of the separate readers, also when the EXIF block lies beyond the head.
TEST(FullScan, PictureHeadServesExifAndPreview) {
  CommandHarness h;
  TempDir root, work;
  const auto photo = root / "p.jpg", preview = work / "preview.jpg";
  ASSERT_TRUE(test::run("convert -size 640x480 gradient:red-blue " + test::quoted(photo) + " && convert -size 160x120 xc:green " +
                        test::quoted(preview) + " && exiftool -q -overwrite_original '-ThumbnailImage<=" + preview.string() +
                        "' -DateTimeOriginal='2021:05:06 07:08:09' " + test::quoted(photo)));
  // The same photo behind five large APP2 segments: its EXIF block starts beyond the head.
  const auto big = root / "far.jpg";
  const std::string bytes = test::read_file(photo);
  std::string far = bytes.substr(0, 2);
  for (int i = 0; i < 5; ++i) far += "\xFF\xE2\xFF\xFF" + std::string(0xFFFD, '\0');
  test::write_file(big, far + bytes.substr(2));
  CacheScanThumbnails thumbs(h.dir / "thumbnails");
  ScanContext ctx{*h.db, root.path(), "D盘", "local", thumbs};
  ASSERT_EQ(scan_directory(ctx, h.app), 2u);
  EXPECT_EQ(test::read_file(thumbnail_cache_path(h.dir / "thumbnails", photo.string())), test::read_file(preview));
  for (const auto& p : {photo, big}) {
    const auto want = read_exif(p);
    ASSERT_TRUE(want && want->taken_at) << p;
    EXPECT_EQ(h.db->conn()->query_text("SELECT e.taken_at FROM exif_data e JOIN files f ON f.id = e.file_id "
                                       "WHERE f.file_path = ?1", p.string()),
              *want->taken_at);
  }
}

TEST(FullScan, AbortStopsRemovableScansOnly) {
  CommandHarness h;
  TempDir root;
  make_files(root.path(), 650);
  RecordingThumbnails thumbs;
  std::atomic<bool> abort{true};
  ScanContext usb{*h.db, root.path(), "E盘", "usb", thumbs, default_file_walker(), &abort};
  EXPECT_EQ(scan_directory(usb, h.app), 0u);  // stopped at the 100th file, nothing written yet
  EXPECT_EQ(count(h, "SELECT COUNT(*) FROM files"), 0);
  EXPECT_EQ(h.sink->lines(), std::vector<std::string>{"scan:progress {\"files_found\":100}"});
  ScanContext local{*h.db, root.path(), "D盘", "local", thumbs, default_file_walker(), &abort};
  EXPECT_EQ(scan_directory(local, h.app), 650u);
}

TEST(FullScan, FiltersLinksAndNames) {
  CommandHarness h;
  TempDir root, outside;
  test::write_file(root / "pics/a.JPG", "not really a jpeg");
  test::write_file(root / "pics/build/b.jpg", "x");
  test::write_file(root / "src/node_modules/c.png", "x");
  test::write_file(outside / "secret.txt", "x");
  std::filesystem::create_symlink(outside.path(), root / "link-to-dir");
  std::filesystem::create_symlink(root / "pics/a.JPG", root / "alias.jpg");
  // A link to a file outside the drive, on the same file system (the drive is a folder of it).
  test::write_file(outside / "secret.jpg", "x");
  std::filesystem::create_symlink(outside / "secret.jpg", root / "pics/outside.jpg");
  RecordingThumbnails thumbs;
  ScanContext ctx{*h.db, root.path(), "D盘", "local", thumbs};
  EXPECT_EQ(scan_directory(ctx, h.app), 2u);
  auto c = h.db->conn();
  auto st = c->prepare("SELECT file_path, file_name, file_type FROM files ORDER BY file_path");
  std::vector<std::string> rows;
  while (st.step()) rows.push_back(st.text(0).substr(root.path().string().size()) + " " + st.text(1) + " " + st.text(2));
  EXPECT_EQ(rows, (std::vector<std::string>{"/alias.jpg alias.jpg image", "/pics/a.JPG a.JPG image"}));
  EXPECT_EQ(thumbs.made.size(), 2u);
}

std::set<std::string> catalogue_names(CommandHarness& h) {
  std::set<std::string> out;
  auto c = h.db->conn();
  auto st = c->prepare("SELECT file_name FROM files");
  while (st.step()) out.insert(st.text(0));
  return out;
}

TEST(Rescan, ChangesTable) {
  CommandHarness h;
  TempDir root;
  make_files(root.path() / "keep", 3);
  make_files(root.path() / "locked", 2, ".doc");
  for (const char* name : {"touched.jpg", "resized.txt", "null.txt", "gone.txt", "old-name.txt"})
    test::write_file(root / name, "x");
  for (auto& e : std::filesystem::recursive_directory_iterator(root.path()))
    if (e.is_regular_file()) set_mtime(e.path(), 1'600'000'000);
  RecordingThumbnails thumbs;
  FailingWalker walker;
  ScanContext ctx{*h.db, root.path(), "D盘", "local", thumbs, walker};
  ASSERT_EQ(scan_directory(ctx, h.app), 10u);
  EXPECT_EQ(rescan_directory(ctx), 0u);  // unchanged

  h.sql("UPDATE files SET modified_at = NULL WHERE file_name = 'null.txt';"
        "UPDATE files SET sha256_hash = 'h' WHERE file_name IN ('touched.jpg', 'resized.txt');"
        "INSERT INTO file_tags SELECT id, 1 FROM files WHERE file_name IN ('gone.txt', 'resized.txt');"
        "INSERT INTO exif_data (file_id) SELECT id FROM files WHERE file_name = 'gone.txt';");
  set_mtime(root / "touched.jpg", 1'700'000'000);
  test::write_file(root / "resized.txt", "longer content, same time");
  set_mtime(root / "resized.txt", 1'600'000'000);
  std::filesystem::remove(root / "gone.txt");
  std::filesystem::rename(root / "old-name.txt", root / "new-name.txt");
  walker.unreadable.insert((root / "locked").string());  // its two rows must survive
  thumbs.removed.clear();

  // Written: touched, null, new-name; deleted: gone, old-name.
  EXPECT_EQ(rescan_directory(ctx), 5u);
  EXPECT_EQ(catalogue_names(h), (std::set<std::string>{"f0.txt", "f1.txt", "f2.txt", "f0.doc", "f1.doc", "touched.jpg",
                                                       "resized.txt", "null.txt", "new-name.txt"}));
  auto c = h.db->conn();
  EXPECT_EQ(c->query_int64("SELECT COUNT(*) FROM files WHERE file_name = 'touched.jpg' AND sha256_hash IS NULL AND "
                           "modified_at = ?1",
                           local_time_text(1'700'000'000)),
            1);
  EXPECT_EQ(c->query_int64("SELECT file_size FROM files WHERE file_name = 'resized.txt'"), 1);  // same time: untouched
  EXPECT_EQ(c->query_text("SELECT sha256_hash FROM files WHERE file_name = 'resized.txt'"), "h");
  EXPECT_EQ(c->query_int64("SELECT COUNT(*) FROM file_tags"), 1);  // gone.txt's tag went with its row
  EXPECT_EQ(c->query_int64("SELECT COUNT(*) FROM exif_data"), 0);
  std::set<std::string> removed;
  for (auto& p : thumbs.removed) removed.insert(std::filesystem::path(p).filename().string());
  EXPECT_EQ(removed, (std::set<std::string>{"touched.jpg", "gone.txt", "old-name.txt"}));
}

// A row is known by its folder and its name together: the same name in another folder is another file.
TEST(Rescan, TheSameNameInAnotherFolderIsAnotherFile) {
  CommandHarness h;
  TempDir root;
  for (const char* dir : {"a", "b"}) test::write_file(root / dir / "x.txt", "x");
  set_mtime(root / "a" / "x.txt", 1'600'000'000);
  set_mtime(root / "b" / "x.txt", 1'600'000'000);
  RecordingThumbnails thumbs;
  ScanContext ctx{*h.db, root.path(), "D盘", "local", thumbs};
  ASSERT_EQ(scan_directory(ctx, h.app), 2u);
  std::filesystem::create_directories(root / "c");
  std::filesystem::rename(root / "a" / "x.txt", root / "c" / "x.txt");  // the same name and time, elsewhere
  EXPECT_EQ(rescan_directory(ctx), 2u);  // c/x.txt written, a/x.txt deleted
  std::set<std::string> paths;
  auto st = h.db->conn()->prepare("SELECT file_path FROM files");
  while (st.step()) paths.insert(st.text(0));
  EXPECT_EQ(paths, (std::set<std::string>{(root / "b" / "x.txt").string(), (root / "c" / "x.txt").string()}));
}

TEST(Rescan, WritesInChunksAndKeepsRowsWhenTheRootGoes) {
  CommandHarness h;
  TempDir base;
  const auto root = base.path() / "drive";
  make_files(root, 1200);
  RecordingThumbnails thumbs;
  ScanContext ctx{*h.db, root, "E盘", "usb", thumbs};
  h.sql("INSERT INTO key_value VALUES ('x', 'y')");
  EXPECT_EQ(rescan_directory(ctx), 1200u);  // a first rescan writes everything, 500 + 500 + 200
  EXPECT_EQ(count(h, "SELECT COUNT(*) FROM files"), 1200);

  // The drive is pulled while it is walked: the root vanishes, and nothing may be deleted.
  struct VanishingWalker : FileWalker {
    std::filesystem::path root, moved;
    int open_dir(const std::string& path, bool is_root) const override {
      int fd = FileWalker::open_dir(path, is_root);
      if (is_root) std::filesystem::rename(root, moved);
      return fd;
    }
  } vanishing;
  vanishing.root = root;
  vanishing.moved = base.path() / "elsewhere";
  ScanContext pulled{*h.db, root, "E盘", "usb", thumbs, vanishing};
  EXPECT_THROW(rescan_directory(pulled), CommandError);
  EXPECT_EQ(count(h, "SELECT COUNT(*) FROM files"), 1200);
  // A root that cannot be listed at all fails the same way.
  EXPECT_THROW(rescan_directory(ctx), CommandError);
  EXPECT_EQ(count(h, "SELECT COUNT(*) FROM files"), 1200);
}

// What every write path of the scans commits reaches the names in memory, so searches use them.
TEST(ScanWriters, ReachTheNamesInMemory) {
  CommandHarness h;
  name_memory_load(*h.db);
  auto names = [&](const char* needle) {
    auto c = h.db->conn();
    auto a = name_memory_search(*c, needle, std::nullopt, 1000);
    return a ? int64_t(a->ids.size()) : int64_t{-1};
  };
  TempDir root;
  make_files(root.path(), 30);
  RecordingThumbnails thumbs;
  ScanContext ctx{*h.db, root.path(), "D盘", "local", thumbs};
  scan_directory(ctx, h.app);
  EXPECT_EQ(names("/F1"), 11);  // f1, f10 … f19
  std::filesystem::remove(root / "f3.txt");
  std::filesystem::rename(root / "f4.txt", root / "renamed.txt");
  test::write_file(root / "f5.txt", "changed");
  set_mtime(root / "f5.txt", 1'700'000'000);
  EXPECT_EQ(rescan_directory(ctx), 4u);
  EXPECT_EQ(names("/renamed"), 1);
  EXPECT_EQ(names("/f3."), 0);
  EXPECT_EQ(names(""), 29);
  EXPECT_EQ(remove_source_data(
                "D盘", true, *h.db, [](const std::string&) {}, h.app),
            29);
  EXPECT_EQ(names(""), 0);
  scan_directory(ctx, h.app);
  EXPECT_EQ(names(""), 29);
  // A new catalogue identity: the statements answer (-1) until the memory is read again whole, in the
  // background (which a scan's last reading may already have done). A reading that was already under
  // way saw the catalogue before; the search that finds it behind asks for the next one.
  delete_all_data(*h.db, h.app);
  EXPECT_LE(names(""), 0);
  EXPECT_TRUE(test::wait_until([&] {
    name_memory_catch_up(*h.db);
    wait_for_background_jobs(std::chrono::seconds(60));
    return names("") == 0;
  }));
}

// The writer in the plain form of its statements: one insert-or-ignore per record, the EXIF row from
// the files row found by path, the four copied columns updated by path.
void reference_batch(Database& db, const std::vector<ScannedFile>& records, const std::string& source,
                     const std::string& source_type) {
  auto w = db.write_lock();
  in_transaction(*w, [&] {
    for (const auto& f : records) {
      w->execute(
          "INSERT OR IGNORE INTO files (file_path, file_name, file_size, file_type, source, source_type, modified_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
          f.file_path, f.file_name, static_cast<int64_t>(f.file_size), wire_name(f.file_class), source, source_type,
          f.modified_at);
      if (!f.exif) continue;
      const ExifInfo& e = *f.exif;
      auto u = [](const std::optional<uint32_t>& v) { return v ? std::optional<int64_t>(*v) : std::nullopt; };
      w->execute(
          "INSERT OR REPLACE INTO exif_data (file_id, taken_at, camera_model, focal_length, aperture, iso, width, "
          "height, gps_lat, gps_lng) VALUES ((SELECT id FROM files WHERE file_path = ?1), ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
          "?9, ?10)",
          f.file_path, e.taken_at, e.camera_model, e.focal_length, e.aperture, u(e.iso), u(e.width), u(e.height),
          e.gps_lat, e.gps_lng);
      w->execute(
          "UPDATE files SET gps_lat = ?1, gps_lng = ?2, resolution_width = ?3, resolution_height = ?4 WHERE "
          "file_path = ?5",
          e.gps_lat, e.gps_lng, u(e.width), u(e.height), f.file_path);
    }
  });
}

// Everything a batch writes, as the sqlite3 tool prints it.
std::string catalogue_dump(const std::filesystem::path& folder) {
  const std::string cmd =
      "sqlite3 '" + (folder / kCatalogueFile).string() +
      "' \"SELECT id, file_path, file_name, file_size, file_type, source, device_id, modified_at, gps_lat, gps_lng, "
      "resolution_width, resolution_height, source_type, sha256_hash, embedding_status FROM files ORDER BY id; "
      "SELECT * FROM exif_data ORDER BY file_id; "
      "SELECT * FROM file_name_index_state ORDER BY key; SELECT * FROM sqlite_sequence; PRAGMA integrity_check;\" 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

// The batch writer leaves the catalogue exactly as the plain statements do: new rows, rows already
// there (whose EXIF row and copied columns are rewritten, NULL where the new EXIF lacks a value), a
// path twice in one batch, records with and without EXIF.
TEST(ScanWriters, BatchWriterMatchesThePlainStatements) {
  ExifInfo full;
  full.gps_lat = 31.24, full.gps_lng = -121.5, full.taken_at = "2019-07-14 09:05:33";
  full.camera_model = "\"Cam\"", full.focal_length = "50", full.aperture = "2.8", full.iso = 200;
  full.width = 4000, full.height = 3000;
  ExifInfo no_gps = full;
  no_gps.gps_lat.reset(), no_gps.gps_lng.reset(), no_gps.width.reset();
  ExifInfo video;
  video.taken_at = "2023-12-22 01:01:01";
  auto rec = [](std::string path, FileClass cls, std::optional<ExifInfo> e) {
    ScannedFile f;
    f.file_name = path.substr(path.rfind('/') + 1);
    f.file_path = std::move(path);
    f.file_size = 1234;
    f.file_class = cls;
    f.modified_at = "2020-01-02 03:04:05";
    f.exif = std::move(e);
    return f;
  };
  const std::vector<ScannedFile> before{rec("/d/old.jpg", FileClass::Image, full),
                                        rec("/d/plain.jpg", FileClass::Image, full)};
  const std::vector<ScannedFile> batch{
      rec("/d/a.jpg", FileClass::Image, full),       rec("/d/b.jpg", FileClass::Image, no_gps),
      rec("/d/c.mp4", FileClass::Video, video),      rec("/d/d.txt", FileClass::Document, std::nullopt),
      rec("/d/old.jpg", FileClass::Image, no_gps),   rec("/d/plain.jpg", FileClass::Image, std::nullopt),
      rec("/d/a.jpg", FileClass::Image, no_gps),     rec("/d/e.heic", FileClass::Image, ExifInfo{})};
  TempDir ours_dir, reference_dir;
  {
    auto ours = Database::open(ours_dir.path());
    auto reference = Database::open(reference_dir.path());
    write_scan_batch(*ours, before, "D盘", "local");
    reference_batch(*reference, before, "D盘", "local");
    write_scan_batch(*ours, batch, "D盘", "local");
    reference_batch(*reference, batch, "D盘", "local");
  }
  const std::string expected = catalogue_dump(reference_dir.path());
  ASSERT_NE(expected.find("/d/e.heic"), std::string::npos) << expected;
  ASSERT_NE(expected.find("ok"), std::string::npos) << expected;
  EXPECT_EQ(catalogue_dump(ours_dir.path()), expected);
}

}  // namespace
}  // namespace kolvanet
