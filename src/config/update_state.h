#pragma once
// What the application knows about releases: the newest version seen (update_latest), the version the
// user declined (update_ignored) and the date of the last daily check (update_last_check).
#include <optional>
#include <string>

#include "base/json_writer.h"
#include "db/database.h"

namespace kolvanet {

struct UpdateState {
  std::optional<std::string> latest;
  std::optional<std::string> ignored;
  KV_FIELDS(latest, ignored)
};

// One setting's text, or none for every failure alike.
std::optional<std::string> get_key_value(Connection& c, const std::string& key);

UpdateState get_update_state(Database& db);
// Stores version (the empty text included) as update_latest.
void set_update_available(Database& db, const std::string& version);
// Copies update_latest into update_ignored when present; writes nothing otherwise.
void mark_update_ignored(Database& db);

}  // namespace kolvanet
