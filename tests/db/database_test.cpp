#include "db/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "db/schema.h"
#include "test_util.h"

namespace kolvanet {
namespace {

using test::TempDir;

// Returns the names in table order, which the migration test compares as well as the names
// themselves. The table name is pasted into the SQL, so pass only fixed names.
std::vector<std::string> column_names(Connection& c, const char* table) {
  std::vector<std::string> out;
  auto st = c.prepare_once(std::string("SELECT name FROM pragma_table_info('") + table + "')");
  while (st.step()) out.push_back(st.text(0));
  return out;
}

// Builds a catalogue file as an older build left it: the base schema, the given version, and
// whatever extra SQL the case needs.
void make_fixture(const std::filesystem::path& dir, int version, const std::string& extra_sql) {
  std::filesystem::create_directories(dir);
  auto c = Connection::open((dir / kCatalogueFile).string());
  run_schema_batch(*c);
  if (!extra_sql.empty()) c->exec(extra_sql.c_str());
  c->exec(("PRAGMA user_version=" + std::to_string(version)).c_str());
}

// Brings the base schema to the shape of version 4: 15 more columns in files, the sync and event
// tables, the older indexes and one row. The order counts: the columns must exist before the
// indexes and the INSERT that use them, and SQLite accepts the NOT NULL source_type on an existing
// table only because it has a non-null default.
const char* kV4Extra =
    "ALTER TABLE files ADD COLUMN sha256_hash TEXT; ALTER TABLE files ADD COLUMN phash TEXT;"
    "ALTER TABLE files ADD COLUMN simhash TEXT; ALTER TABLE files ADD COLUMN text_content TEXT;"
    "ALTER TABLE files ADD COLUMN blur_score REAL; ALTER TABLE files ADD COLUMN quality_score REAL;"
    "ALTER TABLE files ADD COLUMN gps_lat REAL; ALTER TABLE files ADD COLUMN gps_lng REAL;"
    "ALTER TABLE files ADD COLUMN duration_secs REAL; ALTER TABLE files ADD COLUMN resolution_width INTEGER;"
    "ALTER TABLE files ADD COLUMN resolution_height INTEGER; ALTER TABLE files ADD COLUMN mime_type TEXT;"
    "ALTER TABLE files ADD COLUMN author TEXT; ALTER TABLE files ADD COLUMN last_hash_at TEXT;"
    "ALTER TABLE files ADD COLUMN source_type TEXT NOT NULL DEFAULT '';"
    "CREATE INDEX idx_files_sha256 ON files(sha256_hash);"
    // Indexes and the trigram name index of earlier versions, dropped on open.
    "CREATE INDEX idx_files_source ON files(source); CREATE INDEX idx_files_type ON files(file_type);"
    "CREATE INDEX idx_files_modified ON files(modified_at);"
    "CREATE INDEX idx_files_name_search ON files(modified_at, file_type, file_name, file_path);"
    "CREATE VIRTUAL TABLE file_name_index USING fts5(file_name, file_path, tokenize='trigram', detail='none');"
    "CREATE TABLE sync_ops (id INTEGER PRIMARY KEY AUTOINCREMENT, op_type TEXT NOT NULL, "
    "device_id TEXT NOT NULL, device_type TEXT NOT NULL, file_path TEXT NOT NULL, file_name "
    "TEXT NOT NULL, file_size INTEGER NOT NULL, payload TEXT NOT NULL DEFAULT '{}', created_at "
    "TEXT NOT NULL DEFAULT (datetime('now')), synced_to_peer INTEGER DEFAULT 0);"
    "CREATE INDEX idx_sync_ops_unsynced ON sync_ops(synced_to_peer, created_at);"
    "CREATE TABLE event_clusters (id INTEGER PRIMARY KEY AUTOINCREMENT, cluster_id TEXT NOT NULL, "
    "cluster_type TEXT NOT NULL, name TEXT, date_label TEXT, file_id INTEGER NOT NULL, is_cover INTEGER "
    "DEFAULT 0, metadata TEXT DEFAULT '{}', created_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "FOREIGN KEY (file_id) REFERENCES files(id) ON DELETE CASCADE);"
    "CREATE INDEX idx_event_clusters_cluster ON event_clusters(cluster_id);"
    "INSERT INTO files (file_path, file_name, file_size, file_type, source, phash) "
    "VALUES ('/a.jpg', 'a.jpg', 1, 'image', 'C盘', 'ff');";

// The order is that of the migrations: 12 base columns, 15 that the version 4 fixture has, 2 for
// embeddings and 5 that stamp a digest, 34 in total. A new column belongs at the end, because
// ALTER TABLE appends.
const std::vector<std::string> kFilesColumns = {
    "id", "file_path", "file_name", "file_size", "file_type", "source", "device_id", "modified_at",
    "created_at", "indexed_at", "last_opened_at", "open_count", "sha256_hash", "phash", "simhash",
    "text_content", "blur_score", "quality_score", "gps_lat", "gps_lng", "duration_secs", "resolution_width",
    "resolution_height", "mime_type", "author", "last_hash_at", "source_type", "embedding", "embedding_status",
    "sha256_size", "sha256_mtime_ns", "sha256_ctime_ns", "sha256_dev", "sha256_inode"};

TEST(Migrations, FixturesEndAtVersionEight) {
  struct Case {
    const char* label;
    int version;
    std::string sql;  // empty string with version -2: no file at all
    std::vector<std::string> tags;
  };
  // These are expected when the fixture has no tags of its own. A file at version 6 with the tag
  // "mine" must end with just that tag, so the defaults are not added to a list that a user
  // already has.
  const std::vector<std::string> defaults = {"收藏", "家庭", "旅行", "证书"};
  const std::string v6 = std::string(kV4Extra) +
                         "ALTER TABLE files ADD COLUMN embedding BLOB; ALTER TABLE files ADD COLUMN embedding_status TEXT;";
  const Case cases[] = {
      {"new file", -2, "", defaults},
      {"version 0", 0, "", defaults},
      {"version -1", -1, "", defaults},
      {"version 0 with some step-1 columns", 0,
       "ALTER TABLE files ADD COLUMN sha256_hash TEXT; ALTER TABLE files ADD COLUMN gps_lat REAL;", defaults},
      {"version 4", 4, kV4Extra, defaults},
      {"version 4 with embedding", 4,
       std::string(kV4Extra) + "ALTER TABLE files ADD COLUMN embedding BLOB; ALTER TABLE files ADD COLUMN "
                               "embedding_status TEXT;",
       defaults},
      {"version 6 without tags", 6, v6, defaults},
      {"version 6 with tags", 6, v6 + "INSERT INTO tags (name) VALUES ('mine');", {"mine"}},
      {"version 7", 7, v6 + "INSERT INTO tags (name) VALUES ('only');", {"only"}},
      {"version 7 with a stored digest", 7,
       v6 + "INSERT INTO tags (name) VALUES ('only'); UPDATE files SET sha256_hash = 'ab';", {"only"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // Version -2 skips the fixture and leaves the directory empty, while -1 is really written to
    // the file as its user_version.
    if (c.version != -2) make_fixture(dir.path(), c.version, c.sql);
    auto db = Database::open(dir.path());
    auto conn = db->conn();
    EXPECT_EQ(conn->query_int64("PRAGMA user_version"), 8);
    auto columns = column_names(*conn, "files");
    // The label text selects the unordered comparison, so rewording that label would silently move
    // the case to the ordered one. There sha256_hash and gps_lat already sit right behind the base
    // columns, ahead of phash, which the normal order does not allow.
    if (std::string(c.label).find("some step-1") != std::string::npos) {
      // Columns that were already there keep their place; the rest follow.
      std::sort(columns.begin(), columns.end());
      auto expected = kFilesColumns;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(columns, expected);
    } else {
      EXPECT_EQ(columns, kFilesColumns);
    }
    for (const char* table : {"exif_data", "tags", "file_tags", "thumbnails", "key_value", "sync_ops",
                              "event_clusters"})
      EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1", table), 1)
          << table;
    // Prefixes of longer indexes and the copy of the names are gone; every row is kept.
    for (const char* gone : {"idx_files_source", "idx_files_type", "idx_files_modified", "idx_files_sha256",
                             "idx_files_name_search", "file_name_index"})
      EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM sqlite_master WHERE name=?1", gone), 0) << gone;
    // Only the fixtures from version 4 on insert /a.jpg, so the row checks are limited to them.
    if (c.version >= 4) {
      EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM files WHERE file_path = '/a.jpg'"), 1);
    }
    for (const char* index : {"idx_files_source_path", "idx_files_type_modified", "idx_files_modified_type",
                              "idx_exif_taken", "idx_file_tags_tag", "idx_files_sha256_size", "idx_sync_ops_unsynced",
                              "idx_event_clusters_cluster"})
      EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name=?1", index), 1)
          << index;
    // Rows keep their values; a digest without the new stamp columns is simply not trusted.
    if (c.version >= 4) {
      EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM files WHERE file_path = '/a.jpg' AND sha256_size IS NULL"),
                1);
    }
    std::vector<std::string> tags;
    auto st = conn->prepare("SELECT name FROM tags ORDER BY id");
    while (st.step()) tags.push_back(st.text(0));
    // Compared in id order, so the order in which the default tags are inserted is checked too.
    EXPECT_EQ(tags, c.tags);
  }
}

TEST(Migrations, DefaultTagsAndVersionAboveCurrent) {
  TempDir dir;
  {
    auto db = Database::open(dir.path());
    auto c = db->conn();
    auto st = c->prepare("SELECT id, name, icon, color FROM tags ORDER BY id");
    std::vector<std::string> rows;
    while (st.step())
      rows.push_back(std::to_string(st.int64(0)) + " " + st.text(1) + " " + st.text(2) + " " + st.text(3));
    EXPECT_EQ(rows, (std::vector<std::string>{"1 收藏 \u2B50 #f59e0b",
                                              "2 家庭 \U0001F468\u200D\U0001F469\u200D\U0001F467 #3b82f6",
                                              "3 旅行 \u2708\uFE0F #10b981", "4 证书 \U0001F4DC #8b5cf6"}));
    // Stands for a file written by a newer program: 9 is above the current 8, and opening it must
    // not lower the number.
    c->exec("PRAGMA user_version=9");
  }
  auto db = Database::open(dir.path());
  EXPECT_EQ(db->conn()->query_int64("PRAGMA user_version"), 9);
}

TEST(Migrations, FailedStepLeavesFileUnchanged) {
  TempDir dir;
  // A file at version 0 whose files table clashes with step 3 in a way no step can mend: source_type
  // exists with an incompatible definition is fine, so force a failure with a view named like a table.
  make_fixture(dir.path(), 0, "CREATE VIEW sync_ops AS SELECT 1;");
  EXPECT_THROW(Database::open(dir.path()), DbError);
  // Uses a bare connection, because Database::open() would run the failing migration again.
  // Version 0 and the 12 base columns show that whatever the earlier steps added was rolled back
  // together with the failed one.
  auto c = Connection::open((dir.path() / kCatalogueFile).string());
  EXPECT_EQ(c->query_int64("PRAGMA user_version"), 0);
  EXPECT_EQ(column_names(*c, "files").size(), 12u);
}

TEST(PerStartReset, ClearsLegacyColumnsOnly) {
  TempDir dir;
  auto db = Database::open(dir.path());
  {
    // The inner scope gives the write lock back before the results are read on another connection.
    auto w = db->write_lock();
    w->exec(
        "INSERT INTO files (file_path, file_name, file_size, file_type, source, phash, simhash, text_content, "
        "blur_score, duration_secs, sha256_hash, embedding_status) VALUES ('/x', 'x', 1, 'image', 'C盘', 'p', "
        "'s', 't', 1.5, 2.5, 'h', 'done');"
        "CREATE TABLE phash_bktree (x); CREATE TABLE blur_scores (y);");
    // The row itself must survive with its sha256_hash and embedding_status; the five legacy
    // columns become NULL and the two leftover tables are dropped.
    run_per_start_reset(*w);
  }
  auto c = db->conn();
  EXPECT_EQ(c->query_int64("SELECT COUNT(*) FROM files WHERE phash IS NULL AND simhash IS NULL AND text_content IS "
                           "NULL AND blur_score IS NULL AND duration_secs IS NULL AND sha256_hash = 'h' AND "
                           "embedding_status = 'done'"),
            1);
  EXPECT_EQ(c->query_int64("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('phash_bktree','blur_scores')"), 0);
}

// Values stored by an older program (before the catalogue knew which rows to reset) are cleared too,
// each column on its own.
TEST(PerStartReset, ClearsRowsWrittenBeforeTheResetIndexExisted) {
  TempDir dir;
  { Database::open(dir.path()); }
  {
    auto c = Connection::open((dir.path() / kCatalogueFile).string());
    // The index goes before the rows are inserted, so these rows are never entered in it. The
    // reset must still find them after the next open.
    c->exec("DROP INDEX idx_files_reset_pending;");
    int i = 0;
    // Each row fills a single column, so a reset that tested just one of them, or needed several
    // to be set, would leave rows behind. The sha256_hash row is the control: it must keep its
    // value, which the last count of 1 confirms.
    for (const char* column : {"phash", "simhash", "text_content", "blur_score", "duration_secs", "sha256_hash"})
      c->execute(std::string("INSERT INTO files (file_path, file_name, file_size, file_type, source, ") + column +
                     ") VALUES (?1, 'x', 1, 'image', 'C盘', '1')",
                 "/x" + std::to_string(i++));
  }
  auto db = Database::open(dir.path());
  // The temporary guard lives to the end of this statement, so the reset runs under the write lock
  // and the lock is free again on the next line.
  run_per_start_reset(*db->write_lock());
  auto c = db->conn();
  // COALESCE is NULL only when all five columns are, so one leftover value in one column is enough
  // to count the row.
  EXPECT_EQ(c->query_int64("SELECT COUNT(*) FROM files WHERE COALESCE(phash, simhash, text_content, blur_score, "
                           "duration_secs) IS NOT NULL"),
            0);
  EXPECT_EQ(c->query_int64("SELECT COUNT(*) FROM files WHERE sha256_hash IS NOT NULL"), 1);
}

TEST(Database, PragmasOnEveryConnection) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so opening also has to create the missing directories.
  auto db = Database::open(dir.path() / "a" / "b");
  EXPECT_EQ(db->conn()->query_text("PRAGMA journal_mode"), "wal");
  // SQLite keeps foreign_keys per connection, not in the file, so it is checked on a reading
  // connection and again on the writer below.
  EXPECT_EQ(db->conn()->query_int64("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(db->conn()->query_int64("PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(db->write_lock()->query_int64("PRAGMA foreign_keys"), 1);
}

TEST(Database, DeletingAFileCascades) {
  TempDir dir;
  auto db = Database::open(dir.path());
  auto w = db->write_lock();
  // The whole sequence runs on the write connection and depends on foreign_keys being on, since
  // otherwise the child rows would stay. Tag 1 need not be inserted: it is one of the default tags
  // of a new catalogue, and without it the file_tags row would break its foreign key.
  w->exec(
      "INSERT INTO files (id, file_path, file_name, file_size, file_type, source) VALUES (5, '/p', 'p', 1, "
      "'image', 'C盘');"
      "INSERT INTO exif_data (file_id, taken_at) VALUES (5, '2020:01:01 00:00:00');"
      "INSERT INTO file_tags (file_id, tag_id) VALUES (5, 1);"
      "INSERT INTO thumbnails (file_id, thumbnail_path) VALUES (5, 't');"
      "INSERT INTO event_clusters (cluster_id, cluster_type, file_id) VALUES ('c', 'day', 5);"
      "DELETE FROM files WHERE id = 5;");
  for (const char* t : {"exif_data", "file_tags", "thumbnails", "event_clusters"})
    EXPECT_EQ(w->query_int64(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
  // The second half deletes from the other side: removing tag 2 must clear its link while file 6
  // remains.
  w->exec("INSERT INTO files (id, file_path, file_name, file_size, file_type, source) VALUES (6, '/q', 'q', 1, "
          "'image', 'C盘'); INSERT INTO file_tags VALUES (6, 2); DELETE FROM tags WHERE id = 2;");
  EXPECT_EQ(w->query_int64("SELECT COUNT(*) FROM file_tags"), 0);
}

// Two separate handles on one directory must share one write lock. If the lock belonged to a
// handle, the second thread would get through while the first guard is held.
TEST(Database, WriteLockSerialisesHandles) {
  TempDir dir;
  auto a = Database::open(dir.path());
  auto b = Database::open(dir.path());
  std::atomic<bool> second_got_it{false};
  // Held by pointer so that the lock can be released in mid-test, while the other thread is
  // waiting for it.
  auto first = std::make_unique<WriteGuard>(a->write_lock());
  std::thread t([&] {
    auto w = b->write_lock();
    second_got_it = true;
    w->execute("INSERT INTO key_value (key, value) VALUES ('k', 'b')");
  });
  // Gives the thread time to reach the lock. If it starts late the flag is still false, so a slow
  // machine does not cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_got_it);
  (*first)->execute("INSERT INTO key_value (key, value) VALUES ('j', 'a')");
  first.reset();
  t.join();
  EXPECT_TRUE(second_got_it);
  // The two writers use different keys, so a count of 2 means that neither write was lost.
  EXPECT_EQ(a->conn()->query_int64("SELECT COUNT(*) FROM key_value WHERE key IN ('j', 'k')"), 2);
}

// At start-up every background thread opens the catalogue on its own connection while the others
// make or check the schema: none of the opens may fail with "database is locked".
TEST(Database, ThreadsOpeningAFreshCatalogueAtOnceAllSucceed) {
  // A race may not show on one try, so it is repeated ten times, each in a new directory where the
  // schema has still to be made.
  for (int round = 0; round < 10; ++round) {
    TempDir dir;
    std::atomic<int> ready{0}, failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        // Each thread announces itself and spins until all eight have, so the opens start as close
        // together as possible instead of in the order of thread creation.
        ++ready;
        while (ready.load() < 8) std::this_thread::yield();
        // An exception that left the thread function would end the whole process through
        // std::terminate, so it is caught here, counted and reported with its text.
        try {
          auto db = Database::open(dir.path());
          // The threads all write the same key, so a plain INSERT would fail on the primary key
          // from the second one on.
          db->write_lock()->execute("INSERT OR REPLACE INTO key_value (key, value) VALUES ('k', 'v')");
        } catch (const std::exception& e) {
          ++failed;
          ADD_FAILURE() << e.what();
        }
      });
    for (auto& t : threads) t.join();
    // Checked after the joins, on the test's own thread, so that a failure really stops the
    // remaining rounds.
    ASSERT_EQ(failed.load(), 0) << "round " << round;
  }
}

TEST(Recovery, ForeignFileIsMovedAsideAndBusyFileKept) {
  {
    TempDir dir;
    // 8192 bytes of 0x5a do not begin with the SQLite header, so the file cannot be read as a
    // database.
    test::write_file(dir / kCatalogueFile, std::string(8192, '\x5a'));
    std::string first;
    auto db = open_catalogue_with_recovery(dir.path(), &first);
    // The text of the first failure is handed back even though the open then succeeds, which shows
    // that recovery took place.
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(db->conn()->query_int64("PRAGMA user_version"), 8);
    int moved = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().find(".corrupt-") != std::string::npos) {
        ++moved;
        EXPECT_EQ(test::read_file(e.path()), std::string(8192, '\x5a'));  // kept whole, not deleted
      }
    EXPECT_EQ(moved, 1);
  }
  {
    TempDir dir;
    // Another program holds the catalogue exclusively: every open waits out its busy timeout.
    auto holder = Connection::open((dir / kCatalogueFile).string());
    // The table is committed before BEGIN EXCLUSIVE, but the row stays uncommitted and the lock
    // stays held until the COMMIT below.
    holder->exec("CREATE TABLE key_value (key TEXT PRIMARY KEY, value TEXT); BEGIN EXCLUSIVE; "
                 "INSERT INTO key_value VALUES ('held', '1');");
    // A catalogue that another process holds is busy, not corrupt: the open fails and nothing moves.
    try {
      open_catalogue_with_recovery(dir.path());
      FAIL() << "open should fail while the file is held";
    } catch (const DbError& e) {
      // Recovery depends on this distinction by error code. If busy counted as corrupt, a
      // catalogue in use by another process would be moved away from under it.
      EXPECT_FALSE(is_corrupt_database_error(e.code)) << e.what();
    }
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
      EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos);
    holder->exec("COMMIT");
    // Once the holder has committed, the same file opens normally and still has its row.
    EXPECT_EQ(Database::open(dir.path())->conn()->query_text("SELECT value FROM key_value WHERE key='held'"), "1");
  }
}

}  // namespace
}  // namespace kolvanet
