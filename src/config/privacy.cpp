/*
 * Keeps the user's agreement as a single settings row: reading goes through a plain connection,
 * writing through the write lock, and agreeing again just replaces the row.
 */
#include "config/privacy.h"

#include "db/settings.h"

namespace kolvanet {

bool get_privacy_agreed(Database& db) {
  auto c = db.conn();
  std::optional<std::string> value;
  try {
    value = c->query_text("SELECT value FROM key_value WHERE key = 'privacy_agreed'");
  } catch (const DbError&) {
    return false;
  }
  return settings::flag_is_one(value);
}

void set_privacy_agreed(Database& db) {
  auto w = db.write_lock();
  w->execute("INSERT OR REPLACE INTO key_value (key, value) VALUES ('privacy_agreed', '1')");
}

}  // namespace kolvanet
