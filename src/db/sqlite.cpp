/*
 * Carries out SQL on one SQLite handle: open sets the handle up, prepare or prepare_once turns
 * text into a Statement, and the caller binds, steps and reads columns through it. Result codes
 * that mean failure become DbError. Cached statements belong to the Connection and are only lent
 * out, so they must not be used after it is gone.
 */
#include "db/sqlite.h"

#include <regex>

namespace kolvanet {

// A moved-from Statement has a null stmt_ and does nothing here. A lent one is reset, since a
// statement left in mid-result would keep its read transaction open.
Statement::~Statement() {
  if (stmt_ && owned_) {
    sqlite3_finalize(stmt_);
  } else if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

void Statement::fail(int rc) const { throw DbError(rc, sqlite3_errmsg(db_)); }

Statement& Statement::bind(int index, std::nullptr_t) {
  if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) fail(rc);
  return *this;
}
Statement& Statement::bind(int index, int64_t value) {
  if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) fail(rc);
  return *this;
}
Statement& Statement::bind(int index, double value) {
  if (int rc = sqlite3_bind_double(stmt_, index, value); rc != SQLITE_OK) fail(rc);
  return *this;
}
Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller may bind a temporary, as
  // settings::with_prefix does.
  if (int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      rc != SQLITE_OK)
    fail(rc);
  return *this;
}
Statement& Statement::bind_blob(int index, const void* data, size_t size) {
  if (int rc = sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT); rc != SQLITE_OK) fail(rc);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(rc);
}

void Statement::run() {
  while (step()) {
  }
}

std::string Statement::text(int col) const { return std::string(text_view(col)); }

std::string_view Statement::text_view(int col) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  // The length is asked for after the text, because fetching the text may convert the value and
  // change its byte count. The view lasts only until the next step or reset.
  return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::optional<std::string> Statement::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}
std::optional<int64_t> Statement::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}
std::optional<double> Statement::opt_real(int col) const {
  if (is_null(col)) return std::nullopt;
  return real(col);
}
std::string_view Statement::blob(int col) const {
  auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  if (!p) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::unique_ptr<Connection> Connection::open(const std::string& path, bool read_only) {
  // c_str() would end at the first NUL, so a different, shorter path would be opened.
  if (path.find('\0') != std::string::npos) throw DbError(SQLITE_CANTOPEN, "path contains a NUL character");
  sqlite3* db = nullptr;
  const int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually leaves a handle even when opening fails; its message and code must be copied
    // before the close frees it.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close(db);
    throw DbError(code, msg);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::Connection(sqlite3* db) : db_(db) {}

Connection::~Connection() {
  // Finalised first, because sqlite3_close_v2 keeps the connection alive while statements remain.
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  sqlite3_close_v2(db_);
}

void Connection::fail(int rc) const { throw DbError(rc, sqlite3_errmsg(db_)); }

void Connection::exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw DbError(sqlite3_extended_errcode(db_), msg);
  }
}

namespace {

std::string without_index_hints(std::string_view sql) {
  // Turns "FROM files INDEXED BY idx_a WHERE" into "FROM files WHERE".
  static const std::regex hint(R"(\s+INDEXED BY\s+[A-Za-z_0-9]+)");
  return std::regex_replace(std::string(sql), hint, "");
}

}  // namespace

Statement Connection::prepare(std::string_view sql) {
  // A statement that names its index is prepared afresh each time: the index may be missing for a
  // while (a scan that adds many rows makes the secondary indexes once, at its end), and then the
  // statement runs without the hint: the same answer, found the slower way.
  if (sql.find("INDEXED BY") != std::string_view::npos) {
    try {
      return prepare_once(sql);
    } catch (const DbError& e) {
      // Only a missing index is worth a second try; any other error goes to the caller.
      if (!std::string_view(e.what()).starts_with("no such index")) throw;
      return prepare_once(without_index_hints(sql));
    }
  }
  // Two Statements for the same text share one sqlite3_stmt, so the first must be out of scope
  // before the text is prepared again; otherwise binding or stepping one disturbs the other.
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end()) return Statement(it->second, db_);
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                              nullptr);
  if (rc != SQLITE_OK) fail(rc);
  cache_.emplace(std::string(sql), st);
  return Statement(st, db_);
}

Statement Connection::prepare_once(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  return Statement(st, db_, true);
}

std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (char c : text) {
    // For example, "50%_a" becomes "50\%\_a"; a backslash is doubled so that it is not read as the
    // start of an escape.
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace kolvanet
