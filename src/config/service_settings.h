#pragma once
// The values that tie the application to the maker's service. They are settings rows (key_value) so
// that a deployment, or a test, can point the application elsewhere; a missing or empty row means
// the built-in default.
#include <string>
#include <string_view>

#include "db/database.h"

namespace kolvanet {

// The running version: carried by every error report and compared with offered releases.
inline constexpr std::string_view kAppVersion = "1.8.0";

inline constexpr std::string_view kServiceBaseUrlKey = "service_base_url";
inline constexpr std::string_view kRequestSigningKeyKey = "request_signing_key";
inline constexpr std::string_view kUpdaterPublicKeyKey = "updater_public_key";

// The maker's service: scheme and host, no trailing slash.
inline constexpr std::string_view kDefaultServiceBaseUrl = "https://api.vessimo.com";
// 64 lower-case hexadecimal characters, used as 64 ASCII bytes of HMAC key.
inline constexpr std::string_view kDefaultRequestSigningKey =
    "8818f212fe7d7697de0dea3d1fd03d27fb140b0fe6116dc78bdb1460131ab2c2";
// Base64 of a minisign public-key file. Empty: no release can be verified, so none is installed.
inline constexpr std::string_view kDefaultUpdaterPublicKey = "";

// The stored value of a key, or its default when the row is missing, empty or unreadable.
std::string setting_or(Database& db, std::string_view key, std::string_view fallback);

// The service base address without trailing slashes.
std::string service_base_url(Database& db);
std::string request_signing_key(Database& db);
std::string updater_public_key(Database& db);

}  // namespace kolvanet
