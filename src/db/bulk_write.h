#pragma once
// A long run of write transactions on one catalogue, such as the scan of a drive. While a BulkWrite
// lives, the writing connection keeps a larger page cache (pages of the indexes are rewritten by
// batch after batch) and makes no checkpoint inside its commits. The writer calls after_commit()
// after each transaction, outside WRITE_LOCK; once the log has grown past a threshold, that copies it
// back into the database with a passive checkpoint on a reading connection, which neither waits for
// nor holds up readers and writers. So a page rewritten by many batches is copied once, and no writer
// waits behind the write lock for a checkpoint. Nothing of it is stored: a process that ends in the
// middle leaves the catalogue as its committed transactions made it.
//
// A writer that adds many rows (the first scan of a drive) may also defer the secondary indexes: they
// are dropped, the rows go to the table and its unique path alone, and the indexes are made again
// once, one transaction each, when the session ends. Readers meanwhile get the same answers, found
// without those indexes. A process killed before they are made again leaves them missing, and the
// next open of the catalogue makes them.
#include <chrono>
#include <cstdint>
#include <functional>

#include "db/database.h"
#include "platform/unix_io.h"

namespace kolvanet {

// The lock a writer holds while the secondary indexes are deferred: an exclusive flock on this file
// beside the catalogue, taken without waiting. An open that finds indexes missing makes them only
// when it can take the lock, so another process (or connection) never builds them under a running
// scan, holding its writes up; the kernel frees the lock of a writer that was killed.
inline constexpr const char* kDeferredIndexesLockFile = "kolvanet.db-indexes.lock";

class DeferredIndexesLock {
 public:
  explicit DeferredIndexesLock(const std::string& catalogue_path);
  ~DeferredIndexesLock();
  DeferredIndexesLock(const DeferredIndexesLock&) = delete;
  DeferredIndexesLock& operator=(const DeferredIndexesLock&) = delete;
  bool taken() const { return bool(fd_); }
  // Another holder has it: a writer of this catalogue defers the indexes right now.
  bool held_elsewhere() const { return held_elsewhere_; }

 private:
  UniqueFd fd_;  // closing it releases the lock
  bool held_elsewhere_ = false;
};

class BulkWrite {
 public:
  explicit BulkWrite(Database& db);
  // Restores the writing connection's settings (the last session to end) and checkpoints.
  ~BulkWrite();
  BulkWrite(const BulkWrite&) = delete;
  BulkWrite& operator=(const BulkWrite&) = delete;

  // Lets the writers that wait for the write lock take it first, then checkpoints when the log holds
  // more than kCheckpointFrames pages, and every kCommitsPerNameReading commits (and at the end) has
  // the names in memory read what was written. Call it without holding the write lock. Never throws.
  void after_commit();
  // Drops the secondary indexes until restore_indexes() or the end of this session (or, when that
  // fails or another writer defers them already, keeps them). Never throws.
  void defer_indexes();
  // Makes the deferred indexes again, one transaction each; between them the writers that waited
  // take the lock first, and a person's write (PersonWrites) that comes while one is made stops it
  // and goes first, unless it is nearly made. Throws DbError when one cannot be made (the next open
  // makes it).
  void restore_indexes();
  bool indexes_deferred() const { return deferred_; }
  // How many index builds restore_indexes() stopped for a person's write.
  int indexes_given_way() const { return indexes_given_way_; }
  // Called from inside each index build every kGiveWayOpcodes steps, with the build's count of them
  // and the count after which it no longer gives way (tests start a writer there).
  using IndexProgressHook = std::function<void(int64_t steps, int64_t give_way_until)>;
  void set_index_progress_hook(IndexProgressHook hook) { index_progress_hook_ = std::move(hook); }
  // The work an index may throw away for people's writes before it runs to its end (tests shorten it).
  void set_give_way_budget(std::chrono::milliseconds budget) { give_way_budget_ = budget; }

  // Page cache of the writing connection during a session, in KiB.
  static constexpr int64_t kCacheKib = 131072;
  // Page cache (the size of a sorted run) and sorting threads while the deferred indexes are made.
  static constexpr int64_t kSortCacheKib = 2048;
  static constexpr int kSortThreads = 4;
  static constexpr int kCheckpointFrames = 8192;
  // How long a session lets waiting writers go first at most, should a stream of them never end.
  static constexpr int kYieldLimitMs = 1000;
  // Steps of an index build between two looks for a person's write waiting (a few microseconds of
  // work), and the work each index may throw away for them. A write now and then goes at once; writes
  // that come faster than an index is made (over half a second at a million rows) would put it off
  // for as long as they come, and would still wait for one whole build at the end: so the budget is
  // small.
  static constexpr int kGiveWayOpcodes = 1000;
  static constexpr std::chrono::milliseconds kGiveWayBudget{2000};
  // Commits after which the names in memory read what the session wrote.
  static constexpr int kCommitsPerNameReading = 16;

 private:
  void checkpoint();
  void let_waiting_writers_in();
  Database& db_;
  bool deferred_ = false;
  int indexes_given_way_ = 0;
  int commits_unread_ = 0;  // by the names in memory
  std::chrono::steady_clock::duration give_way_budget_ = kGiveWayBudget;
  IndexProgressHook index_progress_hook_;
  std::unique_ptr<DeferredIndexesLock> lock_;  // held while deferred_
};

}  // namespace kolvanet
