#include "db/bulk_write.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include "db/name_index.h"
#include "db/schema.h"

namespace kolvanet {

namespace {

// Counts the log's pages after each commit (a WAL hook replaces the automatic checkpoint).
int count_frames(void* frames, sqlite3*, const char*, int pages) {
  static_cast<std::atomic<int>*>(frames)->store(pages, std::memory_order_relaxed);
  return SQLITE_OK;
}

}  // namespace

DeferredIndexesLock::DeferredIndexesLock(const std::string& catalogue_path) {
  const auto path = std::filesystem::path(catalogue_path).parent_path() / kDeferredIndexesLockFile;
  fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd_ && flock_retry(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    held_elsewhere_ = errno == EWOULDBLOCK;
    fd_.reset();
  }
}

DeferredIndexesLock::~DeferredIndexesLock() = default;

BulkWrite::BulkWrite(Database& db) : db_(db) {
  auto w = db_.write_lock();
  if (db_.bulk_sessions_++ > 0) return;
  try {
    db_.saved_cache_size_ = w->query_int64_or(-2000, "PRAGMA cache_size");
    db_.saved_autocheckpoint_ = w->query_int64_or(1000, "PRAGMA wal_autocheckpoint");
    w->exec(("PRAGMA cache_size=-" + std::to_string(kCacheKib)).c_str());
    db_.wal_frames_ = 0;
    sqlite3_wal_hook(w->raw(), count_frames, &db_.wal_frames_);
  } catch (const DbError&) {
    // the writes go on with the usual settings
  }
}

BulkWrite::~BulkWrite() {
  try {
    restore_indexes();
  } catch (const std::exception&) {
    // made by the next open of the catalogue
  }
  if (commits_unread_ > 0) name_memory_catch_up(db_, true);
  {
    auto w = db_.write_lock();
    if (--db_.bulk_sessions_ > 0) return;
    sqlite3_wal_autocheckpoint(w->raw(), static_cast<int>(db_.saved_autocheckpoint_));
    try {
      w->exec(("PRAGMA cache_size=" + std::to_string(db_.saved_cache_size_)).c_str());
    } catch (const DbError&) {
    }
  }
  checkpoint();
}

void BulkWrite::let_waiting_writers_in() {
  // A released mutex goes to whichever thread asks first, which is nearly always the thread that
  // released it: without this a tag change could wait through batch after batch, or index after
  // index. A waiter leaves the count once it holds the lock.
  if (writers_waiting() == 0) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kYieldLimitMs);
  while (writers_waiting() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
}

void BulkWrite::after_commit() {
  let_waiting_writers_in();
  if (db_.wal_frames_.load(std::memory_order_relaxed) > kCheckpointFrames) checkpoint();
  // The names in memory read the rows of the session as it goes (some thousands at a time: each
  // reading has a cost of its own), so that a search finds few to read.
  if (++commits_unread_ >= kCommitsPerNameReading) {
    commits_unread_ = 0;
    name_memory_catch_up(db_, true);
  }
}

void BulkWrite::defer_indexes() {
  if (deferred_) return;
  auto lock = std::make_unique<DeferredIndexesLock>(db_.path_);
  if (!lock->taken()) return;  // another writer defers them, or no lock can be had: keep them
  try {
    auto w = db_.write_lock();
    in_transaction(*w, [&] {
      for (const auto& index : deferrable_indexes()) w->exec(("DROP INDEX IF EXISTS " + index.name).c_str());
    });
    deferred_ = true;
    lock_ = std::move(lock);
  } catch (const DbError&) {
    // the writes go on with the indexes
  }
}

namespace {

// Asked by SQLite every kGiveWayOpcodes steps of an index build: nonzero stops the build, which then
// rolls back.
struct GiveWay {
  BulkWrite::IndexProgressHook* hook;
  bool may_give_way;
  int64_t give_way_until;  // steps; past them the build is nearly done and a person's write waits for it
  int64_t steps = 0;
  bool gave_way = false;
};

int give_way_to_people(void* arg) {
  auto* g = static_cast<GiveWay*>(arg);
  ++g->steps;
  if (g->hook && *g->hook) (*g->hook)(g->steps, g->give_way_until);
  if (g->may_give_way && g->steps < g->give_way_until && person_writers_waiting() > 0) g->gave_way = true;
  return g->gave_way ? 1 : 0;
}

}  // namespace

void BulkWrite::restore_indexes() {
  if (!deferred_) return;
  // Steps of the last index made: the indexes of a table read the same rows, so it tells how far
  // along the next one is.
  int64_t last_steps = 0;
  for (const auto& index : deferrable_indexes()) {
    // An index is one statement, which holds the write lock from start to end (over half a second at
    // a million rows). A person's write (a tag, a rating) that comes meanwhile stops it: the build
    // rolls back, the write goes, and the build starts again; unless the build is in its last fifth,
    // when the write waits for that rather than throw the rest away. Other writers (workers, the
    // next scan) wait for it. Once an index has thrown kGiveWayBudget of work away it runs to its
    // end, so writes that keep coming cannot put the indexes off for long.
    std::chrono::steady_clock::duration thrown_away{};
    for (;;) {
      let_waiting_writers_in();
      GiveWay give_way{&index_progress_hook_, thrown_away < give_way_budget_,
                       last_steps > 0 ? last_steps * 4 / 5 : std::numeric_limits<int64_t>::max()};
      const auto start = std::chrono::steady_clock::now();
      {
        auto w = db_.write_lock();
        // SQLite sorts an index in runs as large as the page cache and, given threads, sorts the runs
        // beside its read of the table. Small runs (the index is written in order and the table read
        // once, neither needs the cache) on kSortThreads halve a build at a million rows: it is the
        // time a person's write may have to wait.
        w->exec(("PRAGMA cache_size=-" + std::to_string(kSortCacheKib) +
                 "; PRAGMA threads=" + std::to_string(kSortThreads))
                    .c_str());
        struct Back {
          Connection& c;
          ~Back() {
            sqlite3_progress_handler(c.raw(), 0, nullptr, nullptr);
            const std::string sql = "PRAGMA threads=0; PRAGMA cache_size=-" + std::to_string(kCacheKib);
            sqlite3_exec(c.raw(), sql.c_str(), nullptr, nullptr, nullptr);
          }
        } back{*w};
        sqlite3_progress_handler(w->raw(), kGiveWayOpcodes, give_way_to_people, &give_way);
        try {
          in_transaction(*w, [&] { w->exec(index.sql.c_str()); });
        } catch (const DbError& e) {
          if (!give_way.gave_way || (e.code & 0xff) != SQLITE_INTERRUPT) throw;
        }
      }
      if (!give_way.gave_way) {
        last_steps = give_way.steps;
        break;
      }
      thrown_away += std::chrono::steady_clock::now() - start;
      ++indexes_given_way_;
    }
    after_commit();
  }
  deferred_ = false;
  lock_.reset();
}

void BulkWrite::checkpoint() {
  auto reader = db_.try_pooled_conn();
  if (!reader) return;  // every reading connection is busy: the next commit tries again
  int log = 0, copied = 0;
  if (sqlite3_wal_checkpoint_v2((*reader)->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) == SQLITE_OK &&
      copied == log)
    db_.wal_frames_ = 0;
}

}  // namespace kolvanet
