/*
 * Reads the service's address and keys from the settings, with setting_or supplying the built-in
 * default for a row that cannot be used. A database error is swallowed there, so it looks the same
 * as a missing row.
 */
#include "config/service_settings.h"

#include "db/settings.h"

namespace kolvanet {

std::string setting_or(Database& db, std::string_view key, std::string_view fallback) {
  std::optional<std::string> value;
  try {
    value = settings::get(db, key);
  } catch (const std::exception&) {
  }
  if (!value || value->empty()) return std::string(fallback);
  return *value;
}

std::string service_base_url(Database& db) {
  // Callers append paths that start with a slash, so one left here would be doubled.
  std::string url = setting_or(db, kServiceBaseUrlKey, kDefaultServiceBaseUrl);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string request_signing_key(Database& db) {
  return setting_or(db, kRequestSigningKeyKey, kDefaultRequestSigningKey);
}

std::string updater_public_key(Database& db) { return setting_or(db, kUpdaterPublicKeyKey, kDefaultUpdaterPublicKey); }

}  // namespace kolvanet
