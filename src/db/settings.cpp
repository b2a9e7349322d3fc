/*
 * Stores and fetches settings as text rows of key_value. The Database overloads take a connection,
 * conn() for reading and write_lock() for writing, hold it for the call and pass it to the
 * Connection overload, which runs the SQL. Secrets take the same path, sealed before put and
 * opened after get, with the key handed over both times.
 */
#include "db/settings.h"

#include "platform/credential_protector.h"

namespace kolvanet::settings {

std::optional<std::string> get(Connection& c, std::string_view key) {
  try {
    return c.query_text("SELECT value FROM key_value WHERE key = ?1", key);
  } catch (const DbError&) {
    return std::nullopt;
  }
}

std::optional<std::string> get(Database& db, std::string_view key) {
  auto c = db.conn();
  return get(*c, key);
}

void put(Connection& c, std::string_view key, std::string_view value) {
  c.execute("INSERT OR REPLACE INTO key_value (key, value) VALUES (?1, ?2)", key, value);
}

void put(Database& db, std::string_view key, std::string_view value) {
  auto w = db.write_lock();
  put(*w, key, value);
}

bool remove(Connection& c, std::string_view key) {
  return c.execute("DELETE FROM key_value WHERE key = ?1", key) > 0;
}

bool remove(Database& db, std::string_view key) {
  auto w = db.write_lock();
  return remove(*w, key);
}

std::vector<std::pair<std::string, std::string>> with_prefix(Connection& c, std::string_view prefix) {
  std::vector<std::pair<std::string, std::string>> out;
  auto st = c.prepare("SELECT key, value FROM key_value WHERE key LIKE ?1 ESCAPE '\\'");
  // A prefix "cloud_" is bound as "cloud\_%", so its underscore matches only itself; an empty
  // prefix becomes "%" and matches every key.
  st.bind(1, escape_like(prefix) + "%");
  while (st.step()) out.emplace_back(st.text(0), st.text(1));
  return out;
}

bool flag_is_one(const std::optional<std::string>& value) { return value && *value == "1"; }

std::optional<std::string> get_secret(Database& db, std::string_view key) {
  auto stored = get(db, key);
  if (!stored) return std::nullopt;
  auto opened = CredentialProtector::instance().open(*stored, key);
  if (!opened) return std::nullopt;
  if (opened->legacy) {
    // A value of an earlier build is sealed again, bound to its setting's name.
    try {
      // When sealing or storing throws a std::exception, the old value stays and the caller still
      // gets the plain text; the next read tries again.
      put(db, key, CredentialProtector::instance().seal(opened->plain, key));
    } catch (const std::exception&) {
    }
  }
  return std::move(opened->plain);
}

void put_secret(Database& db, std::string_view key, std::string_view plain) {
  put(db, key, CredentialProtector::instance().seal(plain, key));
}

}  // namespace kolvanet::settings
