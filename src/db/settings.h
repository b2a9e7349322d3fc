#pragma once
// Typed access to the key_value settings table. Reads run on the reading connection and count a
// missing row, a NULL or a failed read as "no value"; writes are single statements under the write
// lock.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/database.h"

namespace kolvanet::settings {

// The value of one key, or none (missing row, NULL, or a failed read).
std::optional<std::string> get(Database& db, std::string_view key);
std::optional<std::string> get(Connection& c, std::string_view key);
// INSERT OR REPLACE of one key.
void put(Database& db, std::string_view key, std::string_view value);
void put(Connection& c, std::string_view key, std::string_view value);
// Removes one key; answers whether a row was removed.
bool remove(Database& db, std::string_view key);
bool remove(Connection& c, std::string_view key);
// Every (key, value) whose key starts with the literal prefix (wildcards in it are escaped).
std::vector<std::pair<std::string, std::string>> with_prefix(Connection& c, std::string_view prefix);

// A flag stored as text: true exactly when the value is "1".
bool flag_is_one(const std::optional<std::string>& value);

// Credential values (cloud tokens and cookies) are sealed before they are stored and opened when
// read; a plain value stored by an older build is still read, and a sealed value that does not open
// counts as absent.
std::optional<std::string> get_secret(Database& db, std::string_view key);
void put_secret(Database& db, std::string_view key, std::string_view plain);

}  // namespace kolvanet::settings
