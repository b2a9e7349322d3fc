#pragma once
// A thin wrapper over one SQLite connection: prepared statements cached per SQL text, values always
// bound, errors thrown as DbError with SQLite's own message.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace kolvanet {

class Connection;

// A cached prepared statement in use. Resets and clears its bindings when it goes out of scope, so
// the next user of the same SQL finds it fresh.
class Statement {
 public:
  Statement(sqlite3_stmt* stmt, sqlite3* db, bool owned = false) : stmt_(stmt), db_(db), owned_(owned) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& o) noexcept : stmt_(o.stmt_), db_(o.db_), owned_(o.owned_) { o.stmt_ = nullptr; }
  ~Statement();

  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind_blob(int index, const void* data, size_t size);
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    if (value) return bind(index, *value);
    return bind(index, nullptr);
  }

  // Binds every argument in order, from ?1 on.
  template <typename... A>
  Statement& bind_all(const A&... args) {
    int i = 1;
    (bind(i++, args), ...);
    return *this;
  }

  // Steps once: true while a row is available.
  bool step();
  // Runs to completion, discarding rows.
  void run();

  bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  double real(int col) const { return sqlite3_column_double(stmt_, col); }
  std::string text(int col) const;
  std::string_view text_view(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::optional<int64_t> opt_int64(int col) const;
  std::optional<double> opt_real(int col) const;
  std::string_view blob(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  [[noreturn]] void fail(int rc) const;
  sqlite3_stmt* stmt_;
  sqlite3* db_;
  bool owned_;
};

class Connection {
 public:
  // Opens with the flags every catalogue connection uses (read-write, create, URI, no mutex), or
  // read-only (never creating the file), extended result codes and a 5 s busy timeout.
  static std::unique_ptr<Connection> open(const std::string& path, bool read_only = false);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a batch of statements without parameters.
  void exec(const char* sql);
  // A cached statement for this SQL text.
  Statement prepare(std::string_view sql);
  // An uncached statement, finalised when it goes out of scope (for SQL built at run time from
  // fixed parts).
  Statement prepare_once(std::string_view sql);

  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  int changes() const { return sqlite3_changes(db_); }
  bool in_transaction() const { return !sqlite3_get_autocommit(db_); }
  sqlite3* raw() const { return db_; }

  // Counts remembered on this connection while no other connection has committed (the same
  // `PRAGMA data_version`), so a reader paging through one listing counts once. Keyed by the
  // statement and its values; at most 64 are kept.
  std::optional<int64_t> remembered_count(const std::string& key, int64_t data_version) const {
    const auto it = counts_.find(key);
    if (it == counts_.end() || it->second.first != data_version) return std::nullopt;
    return it->second.second;
  }
  void remember_count(const std::string& key, int64_t data_version, int64_t count) {
    if (counts_.size() > 64) counts_.clear();
    counts_[key] = {data_version, count};
  }

  // Convenience for single-value queries.
  template <typename... A>
  std::optional<int64_t> query_int64(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    st.bind_all(args...);
    if (!st.step() || st.is_null(0)) return std::nullopt;
    return st.int64(0);
  }
  template <typename... A>
  std::optional<std::string> query_text(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    st.bind_all(args...);
    if (!st.step() || st.is_null(0)) return std::nullopt;
    return st.text(0);
  }
  // The first column of the first row as an integer, or `fallback` when there is no row or it is NULL
  // (counts and sums that may find nothing).
  template <typename... A>
  int64_t query_int64_or(int64_t fallback, std::string_view sql, const A&... args) {
    return query_int64(sql, args...).value_or(fallback);
  }
  // The same, and `fallback` also when the query fails: figures shown to the user that read as 0
  // rather than fail the whole answer.
  template <typename... A>
  int64_t try_query_int64_or(int64_t fallback, std::string_view sql, const A&... args) {
    try {
      return query_int64_or(fallback, sql, args...);
    } catch (const DbError&) {
      return fallback;
    }
  }
  // A statement stepped to its first row, for queries that must find one; throws DbError
  // "Query returned no rows" when there is none.
  template <typename... A>
  Statement query_row(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    st.bind_all(args...);
    if (!st.step()) throw DbError(SQLITE_DONE, "Query returned no rows");
    return st;
  }
  template <typename... A>
  int execute(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    st.bind_all(args...);
    st.run();
    return changes();
  }

 private:
  explicit Connection(sqlite3* db);
  [[noreturn]] void fail(int rc) const;
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  std::unordered_map<std::string, std::pair<int64_t, int64_t>> counts_;  // key -> (data_version, count)
};

// A write transaction on one connection: BEGIN IMMEDIATE when made, COMMIT by commit() (a failed
// COMMIT throws and rolls back), ROLLBACK when it goes out of scope uncommitted (an exception, an
// early return). IMMEDIATE takes the write lock at once, waiting out another connection's writer
// with the busy timeout; a deferred transaction that reads first would instead fail at once with
// SQLITE_BUSY when another connection commits between its read and its first write.
class Transaction {
 public:
  explicit Transaction(Connection& c) : c_(&c) { c.exec("BEGIN IMMEDIATE"); }
  ~Transaction() { rollback(); }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit() {
    try {
      c_->exec("COMMIT");
    } catch (...) {
      rollback();
      throw;
    }
    done_ = true;
  }
  void rollback() noexcept {
    if (done_) return;
    done_ = true;
    if (c_->in_transaction()) sqlite3_exec(c_->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
  }

 private:
  Connection* c_;
  bool done_ = false;
};

// A read transaction on `c` (none when it is already inside one, whose snapshot the statements then
// share): the statements made meanwhile see one snapshot of the catalogue. Ended when it goes out of
// scope (an exception included).
class ReadSnapshot {
 public:
  explicit ReadSnapshot(Connection& c) : c_(c), began_(!c.in_transaction()) {
    if (began_) c.exec("BEGIN");
  }
  ~ReadSnapshot() {
    if (began_ && c_.in_transaction()) sqlite3_exec(c_.raw(), "COMMIT", nullptr, nullptr, nullptr);
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  Connection& c_;
  bool began_;
};

// Runs a function inside one Transaction: committed when it returns, rolled back when it throws.
template <typename F>
auto in_transaction(Connection& c, F&& f) {
  Transaction tx(c);
  if constexpr (std::is_void_v<decltype(f())>) {
    f();
    tx.commit();
  } else {
    auto r = f();
    tx.commit();
    return r;
  }
}

// Escapes LIKE wildcards (%, _ and the escape character \) in text that is matched literally;
// use with ESCAPE '\'.
std::string escape_like(std::string_view text);

}  // namespace kolvanet
