#include "db/bulk_write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/schema.h"
#include "test_util.h"

namespace kolvanet {
namespace {

std::vector<std::string> index_names(Connection& c) {
  std::vector<std::string> out;
  auto st = c.prepare_once("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
  while (st.step()) out.push_back(st.text(0));
  return out;
}

void add_rows(Database& db, int from, int to) {
  auto w = db.write_lock();
  in_transaction(*w, [&] {
    for (int i = from; i < to; ++i)
      w->execute(
          "INSERT INTO files (file_path, file_name, file_size, file_type, source, modified_at) VALUES (?1, ?2, ?3, "
          "'image', 'D盘', '2020-01-01 00:00:00')",
          "/d/" + std::to_string(i) + ".jpg", std::to_string(i) + ".jpg", int64_t{i % 7});
  });
}

// Statements that name an index, as the report and the workers run them.
int64_t big_files(Connection& c) {
  return c.query_int64_or(-1, "SELECT COUNT(*) FROM files INDEXED BY idx_files_size_type WHERE file_size > ?1",
                          int64_t{3});
}

TEST(BulkWrite, DeferredIndexesComeBackAndReadersAnswerMeanwhile) {
  test::TempDir dir;
  auto db = Database::open(dir.path());
  add_rows(*db, 0, 70);
  const auto all = index_names(*db->conn());
  for (const auto& index : deferrable_indexes())
    EXPECT_NE(std::find(all.begin(), all.end(), index.name), all.end()) << index.name;
  EXPECT_EQ(big_files(*db->conn()), 30);  // prepared (and formerly cached) with its index in place
  {
    BulkWrite bulk(*db);
    bulk.defer_indexes();
    ASSERT_TRUE(bulk.indexes_deferred());
    const auto during = index_names(*db->conn());
    for (const auto& index : deferrable_indexes())
      EXPECT_EQ(std::find(during.begin(), during.end(), index.name), during.end()) << index.name;
    add_rows(*db, 70, 140);
    EXPECT_EQ(big_files(*db->conn()), 60);  // same answer without the index
    bulk.restore_indexes();
    EXPECT_EQ(index_names(*db->conn()), all);
    bulk.defer_indexes();  // and the end of the session makes them again
  }
  EXPECT_EQ(index_names(*db->conn()), all);
  EXPECT_EQ(big_files(*db->conn()), 60);
  EXPECT_EQ(db->conn()->query_text("PRAGMA integrity_check"), "ok");
}

TEST(BulkWrite, OpeningMakesIndexesThatAKilledWriterLeftMissing) {
  test::TempDir dir;
  std::vector<std::string> all;
  {
    auto db = Database::open(dir.path());
    add_rows(*db, 0, 10);
    all = index_names(*db->conn());
  }
  {
    // What a writer killed while the indexes were deferred leaves behind.
    auto c = Connection::open((dir.path() / kCatalogueFile).string());
    for (const auto& index : deferrable_indexes()) c->exec(("DROP INDEX " + index.name).c_str());
  }
  auto db = Database::open(dir.path());
  EXPECT_EQ(index_names(*db->conn()), all);
}

// A second opener of the catalogue (another process, or another connection of this one) leaves the
// indexes a running writer defers to that writer: building them under its scan would hold the scan's
// writes up past their busy timeout. Nor does it defer them a second time.
TEST(BulkWrite, AnotherOpenLeavesDeferredIndexesToTheirWriter) {
  test::TempDir dir;
  auto db = Database::open(dir.path());
  add_rows(*db, 0, 10);
  const auto all = index_names(*db->conn());
  {
    BulkWrite bulk(*db);
    bulk.defer_indexes();
    ASSERT_TRUE(bulk.indexes_deferred());
    const auto during = index_names(*db->conn());
    ASSERT_NE(during, all);
    auto other = Database::open(dir.path());
    EXPECT_EQ(index_names(*other->conn()), during);
    BulkWrite second(*other);
    second.defer_indexes();
    EXPECT_FALSE(second.indexes_deferred());
  }
  EXPECT_EQ(index_names(*db->conn()), all);
}

// A writer that asked for the lock while a session held it takes it before the session's next write
// (a batch of the scan, or the next deferred index), however the mutex picks among its waiters.
TEST(BulkWrite, AWaitingWriterGoesBeforeTheSessionsNextWrite) {
  const std::pair<const char*, std::function<void(Database&, BulkWrite&)>> next_writes[] = {
      {"batch", [](Database& db, BulkWrite& bulk) {
         bulk.after_commit();
         add_rows(db, 100, 101);
       }},
      {"index", [](Database&, BulkWrite& bulk) { bulk.restore_indexes(); }},
  };
  for (const auto& [name, next_write] : next_writes) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    auto db = Database::open(dir.path());
    add_rows(*db, 0, 10);
    BulkWrite bulk(*db);
    bulk.defer_indexes();
    ASSERT_TRUE(bulk.indexes_deferred());
    const int waiting_before = writers_waiting();
    std::optional<WriteGuard> held(db->write_lock());
    int64_t rows_seen = -1;
    size_t indexes_seen = 0;
    std::thread other([&] {
      auto w = db->write_lock();
      rows_seen = w->query_int64_or(-1, "SELECT COUNT(*) FROM files");
      indexes_seen = index_names(*w).size();
    });
    while (writers_waiting() == waiting_before) std::this_thread::yield();
    const size_t indexes_before = index_names(**held).size();
    held.reset();
    next_write(*db, bulk);
    other.join();
    EXPECT_EQ(rows_seen, 10);
    EXPECT_EQ(indexes_seen, indexes_before);
  }
}

// A person's write that asks for the lock while an index is being made stops that build and goes
// first, unless the build is nearly done (past four fifths of the steps the index before it took);
// another writer (a worker) waits for the build.
TEST(BulkWrite, APersonsWriteDuringAnIndexBuildGoesFirst) {
  struct Case {
    const char* name;
    bool person;
    bool late;  // asks in the last fifth of a build after the first
    bool goes_first;
  };
  for (const auto& c : {Case{"person", true, false, true}, Case{"worker", false, false, false},
                        Case{"person near a build's end", true, true, false}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto db = Database::open(dir.path());
    add_rows(*db, 0, 3000);  // enough rows for the build to look for waiters while it runs
    const auto all = index_names(*db->conn());
    BulkWrite bulk(*db);
    bulk.defer_indexes();
    ASSERT_TRUE(bulk.indexes_deferred());
    const auto deferred = index_names(*db->conn());
    std::thread other;
    std::vector<std::string> seen;
    const int waiting_before = writers_waiting();
    bulk.set_index_progress_hook([&](int64_t steps, int64_t give_way_until) {
      if (other.joinable() || (c.late && steps < give_way_until)) return;
      other = std::thread([&] {
        std::optional<PersonWrites> as_person;
        if (c.person) as_person.emplace();
        auto w = db->write_lock();
        seen = index_names(*w);
        w->execute("INSERT INTO files (file_path, file_name, file_size, file_type, source) VALUES "
                   "('/d/tag.jpg', 'tag.jpg', 1, 'image', 'D盘')");
      });
      while (writers_waiting() == waiting_before) std::this_thread::yield();
    });
    bulk.restore_indexes();
    ASSERT_TRUE(other.joinable());
    other.join();
    if (c.goes_first) {
      EXPECT_EQ(seen, deferred);  // it went while the first index was still being made
      EXPECT_GE(bulk.indexes_given_way(), 1);
    } else {
      EXPECT_GT(seen.size(), c.late ? deferred.size() + 1 : deferred.size());  // it waited for that index
      EXPECT_EQ(bulk.indexes_given_way(), 0);
    }
    EXPECT_EQ(index_names(*db->conn()), all);
    EXPECT_EQ(db->conn()->query_int64_or(-1, "SELECT COUNT(*) FROM files"), 3001);
  }
}

TEST(BulkWrite, WritesThatNeverStopPutTheIndexesOffForABoundedTime) {
  test::TempDir dir;
  auto db = Database::open(dir.path());
  add_rows(*db, 0, 3000);
  const auto all = index_names(*db->conn());
  {
    BulkWrite bulk(*db);
    bulk.defer_indexes();
    ASSERT_TRUE(bulk.indexes_deferred());
    bulk.set_give_way_budget(std::chrono::milliseconds(20));
    std::atomic<bool> done{false};
    std::thread stream([&] {
      PersonWrites person;
      for (int i = 0; !done.load(); ++i) {
        auto w = db->write_lock();
        w->execute("UPDATE files SET open_count = ?1 WHERE id = 1", int64_t{i});
      }
    });
    bulk.restore_indexes();  // ends: each index runs to its end once its budget is spent
    done = true;
    stream.join();
  }
  EXPECT_EQ(index_names(*db->conn()), all);
}

}  // namespace
}  // namespace kolvanet
