#pragma once
// The catalogue handle: a reading and a writing connection to kolvanet.db, each behind its own
// mutex, and the process-wide WRITE_LOCK that orders the writes of every Database in the process.
#include <filesystem>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "db/sqlite.h"

namespace kolvanet {

// Sole use of the reading connection while held.
class ReadGuard {
 public:
  ReadGuard(std::mutex& m, Connection& c) : lock_(m), conn_(&c) {}
  ReadGuard(std::unique_lock<std::mutex> held, Connection& c) : lock_(std::move(held)), conn_(&c) {}
  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_; }

 private:
  std::unique_lock<std::mutex> lock_;
  Connection* conn_;
};

// WRITE_LOCK and then the writing connection; released in the opposite order.
class WriteGuard {
 public:
  WriteGuard(std::mutex& global, std::mutex& writer, Connection& c);
  ~WriteGuard();
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  WriteGuard(WriteGuard&& o) noexcept;
  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_; }

 private:
  std::mutex* global_;
  std::mutex* writer_;
  Connection* conn_;
};

// The process-wide write lock.
std::mutex& write_lock_mutex();

// While one lives, the writes of the calling thread are a person's (a command the page sent): the
// index builds at the end of a big first scan give way to them (BulkWrite::restore_indexes).
class PersonWrites {
 public:
  PersonWrites();
  ~PersonWrites();
  PersonWrites(const PersonWrites&) = delete;
  PersonWrites& operator=(const PersonWrites&) = delete;

 private:
  bool outer_;
};

// Threads of the process blocked on WRITE_LOCK right now, and those of them that write a person's
// changes (counted by WriteGuard while it waits).
int writers_waiting();
int person_writers_waiting();

class Database {
 public:
  // Creates the folder if needed, opens kolvanet.db inside it, runs the schema and the migrations
  // and opens the reading and writing connections. Throws DbError on the first failure.
  static std::unique_ptr<Database> open(const std::filesystem::path& folder);

  ReadGuard conn() { return ReadGuard(reader_mutex_, *reader_); }
  WriteGuard write_lock() { return WriteGuard(write_lock_mutex(), writer_mutex_, *writer_); }
  // One of a few extra reading connections (opened on first use), so that a long read (a report, a
  // search) does not stall the commands that read through conn(). Blocks only when all are busy.
  ReadGuard pooled_conn();
  // A pooled reading connection when one is free now (for splitting one long read over several).
  std::optional<ReadGuard> try_pooled_conn();
  // The catalogue file's full name as SQLite gives it (sqlite3_db_filename).
  const std::string& file() const { return file_; }

 private:
  friend class BulkWrite;
  Database() = default;
  struct PoolSlot {
    std::mutex mutex;
    std::unique_ptr<Connection> conn;
  };
  static constexpr size_t kPoolSize = 8;
  ReadGuard open_slot(PoolSlot& slot, std::unique_lock<std::mutex> held);
  std::string path_;
  std::string file_;
  std::array<PoolSlot, kPoolSize> pool_;
  std::atomic<size_t> pool_next_{0};
  std::mutex reader_mutex_;
  std::unique_ptr<Connection> reader_;
  std::mutex writer_mutex_;
  std::unique_ptr<Connection> writer_;
  // BulkWrite sessions open on the writing connection, and what they changed (under the writer lock).
  int bulk_sessions_ = 0;
  int64_t saved_cache_size_ = 0;
  int64_t saved_autocheckpoint_ = 0;
  std::atomic<int> wal_frames_{0};
};

// The file name of the catalogue inside the data directory.
inline constexpr const char* kCatalogueFile = "kolvanet.db";

// True for the SQLite results that mean the file itself is damaged or foreign: only those justify
// moving a catalogue aside.
bool is_corrupt_database_error(int code);

// Opens the catalogue; when SQLite says the file is not a database or is corrupt, moves the file and
// its -wal/-shm companions aside (renamed with a time suffix) and opens a fresh one. Any other failure
// (busy, locked, read-only, full) is thrown unchanged and touches nothing. `first_error` receives the
// first failure's text when a recovery happened.
std::unique_ptr<Database> open_catalogue_with_recovery(const std::filesystem::path& folder,
                                                       std::string* first_error = nullptr);

}  // namespace kolvanet
