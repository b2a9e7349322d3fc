#include "db/database.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <system_error>

#include "db/bulk_write.h"
#include "db/schema.h"

namespace kolvanet {

std::mutex& write_lock_mutex() {
  static std::mutex m;
  return m;
}

namespace {
std::atomic<int> g_writers_waiting{0};
std::atomic<int> g_person_writers_waiting{0};
thread_local bool t_person_writes = false;
}  // namespace

int writers_waiting() { return g_writers_waiting.load(std::memory_order_acquire); }
int person_writers_waiting() { return g_person_writers_waiting.load(std::memory_order_acquire); }

PersonWrites::PersonWrites() : outer_(t_person_writes) { t_person_writes = true; }
PersonWrites::~PersonWrites() { t_person_writes = outer_; }

WriteGuard::WriteGuard(std::mutex& global, std::mutex& writer, Connection& c)
    : global_(&global), writer_(&writer), conn_(&c) {
  // A waiter leaves the counts once it holds the lock (BulkWrite lets waiters go first).
  struct Waiting {
    bool person;
    explicit Waiting(bool p) : person(p) {
      g_writers_waiting.fetch_add(1, std::memory_order_relaxed);
      if (person) g_person_writers_waiting.fetch_add(1, std::memory_order_relaxed);
    }
    ~Waiting() {
      if (person) g_person_writers_waiting.fetch_sub(1, std::memory_order_release);
      g_writers_waiting.fetch_sub(1, std::memory_order_release);
    }
  } waiting(t_person_writes);
  global_->lock();
  writer_->lock();
}

WriteGuard::WriteGuard(WriteGuard&& o) noexcept : global_(o.global_), writer_(o.writer_), conn_(o.conn_) {
  o.global_ = nullptr;
  o.writer_ = nullptr;
}

WriteGuard::~WriteGuard() {
  if (global_) global_->unlock();
  if (writer_) writer_->unlock();
}

namespace {

// Every connection: WAL is a property of the file; foreign keys and synchronous=NORMAL hold per
// connection.
constexpr const char* kConnectionPragmas = "PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;";

}  // namespace

std::unique_ptr<Database> Database::open(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // a real failure shows up as the open's error
  const std::string path = (folder / kCatalogueFile).string();
  {
    // One thread of the process at a time: threads that open a fresh catalogue together would
    // otherwise meet while it is still in rollback-journal mode, where SQLite ends the deadlock
    // of two would-be writers with "database is locked" instead of waiting.
    static std::mutex schema_mutex;
    std::lock_guard schema_lock(schema_mutex);
    auto migration = Connection::open(path);
    migration->exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
    // One transaction: a catalogue that a crash interrupts while it is made or migrated is left
    // as it was, never with some tables and not others.
    // Indexes a scan holds deferred right now are left to it; those of a killed scan are made.
    const DeferredIndexesLock deferred(path);
    in_transaction(*migration, [&] {
      run_schema_batch(*migration);
      run_migrations(*migration);
      create_extra_indexes(*migration, !deferred.held_elsewhere());
    });
  }
  std::unique_ptr<Database> db(new Database());
  db->path_ = path;
  db->reader_ = Connection::open(path);
  db->reader_->exec(kConnectionPragmas);
  db->writer_ = Connection::open(path);
  db->writer_->exec(kConnectionPragmas);
  if (const char* file = sqlite3_db_filename(db->writer_->raw(), "main")) db->file_ = file;
  return db;
}

ReadGuard Database::open_slot(PoolSlot& slot, std::unique_lock<std::mutex> held) {
  if (!slot.conn) {
    slot.conn = Connection::open(path_);
    slot.conn->exec(kConnectionPragmas);
  }
  return ReadGuard(std::move(held), *slot.conn);
}

std::optional<ReadGuard> Database::try_pooled_conn() {
  for (auto& slot : pool_) {
    std::unique_lock<std::mutex> held(slot.mutex, std::try_to_lock);
    if (held.owns_lock()) return open_slot(slot, std::move(held));
  }
  return std::nullopt;
}

ReadGuard Database::pooled_conn() {
  if (auto free = try_pooled_conn()) return std::move(*free);
  PoolSlot& slot = pool_[pool_next_.fetch_add(1) % kPoolSize];
  return open_slot(slot, std::unique_lock<std::mutex>(slot.mutex));
}

bool is_corrupt_database_error(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

std::unique_ptr<Database> open_catalogue_with_recovery(const std::filesystem::path& folder,
                                                       std::string* first_error) {
  try {
    return Database::open(folder);
  } catch (const DbError& e) {
    if (!is_corrupt_database_error(e.code)) throw;
    if (first_error) *first_error = e.what();
  }
  // Move the damaged file and its companions aside under one time suffix; never delete them.
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::filesystem::path db = folder / kCatalogueFile;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path from = db.string() + suffix;
    std::filesystem::path to = db.string() + ".corrupt-" + stamp + suffix;
    std::error_code ec;
    if (std::filesystem::exists(from, ec)) std::filesystem::rename(from, to, ec);
  }
  return Database::open(folder);
}

}  // namespace kolvanet
