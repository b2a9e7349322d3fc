#include "db/bulk_write.h"

namespace kolvanet {

namespace {

// Counts the log's pages after each commit (a WAL hook replaces the automatic checkpoint).
int count_frames(void* frames, sqlite3*, const char*, int pages) {
  static_cast<std::atomic<int>*>(frames)->store(pages, std::memory_order_relaxed);
  return SQLITE_OK;
}

}  // namespace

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

void BulkWrite::after_commit() {
  if (db_.wal_frames_.load(std::memory_order_relaxed) > kCheckpointFrames) checkpoint();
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
