/*
 * Reads and writes the rows about known and declined releases. Ignoring an update stores its
 * version and not a flag, so a later, different version no longer equals the ignored one.
 */
#include "config/update_state.h"

#include "db/settings.h"

namespace kolvanet {

std::optional<std::string> get_key_value(Connection& c, const std::string& key) { return settings::get(c, key); }

UpdateState get_update_state(Database& db) {
  auto c = db.conn();
  UpdateState s;
  s.latest = get_key_value(*c, "update_latest");
  s.ignored = get_key_value(*c, "update_ignored");
  return s;
}

void set_update_available(Database& db, const std::string& version) {
  auto w = db.write_lock();
  w->execute("INSERT OR REPLACE INTO key_value (key, value) VALUES ('update_latest', ?1)", version);
}

void mark_update_ignored(Database& db) {
  // Reading and writing under the same lock keeps the copied version current.
  auto w = db.write_lock();
  if (auto latest = get_key_value(*w, "update_latest"))
    w->execute("INSERT OR REPLACE INTO key_value (key, value) VALUES ('update_ignored', ?1)", *latest);
}

}  // namespace kolvanet
