#pragma once
// The three cloud credentials in the settings table, always stored sealed (a plain value written by
// an older build is still read), and the commands that store, read and clear them.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"

namespace kolvanet {

inline constexpr const char* kAliTokenKey = "ali_refresh_token";
inline constexpr const char* kBaiduCookieKey = "baidu_cookie";
inline constexpr const char* kWeiyunCookieKey = "weiyun_cookie";

// The display text of a database failure: SQLite's own message.
std::string db_error_text(const std::exception& e);

// The stored credential, opened; none when there is no row, it cannot be read or it does not open.
std::optional<std::string> read_credential(Database& db, std::string_view key);
// Stores the text unchanged (no trimming, no check) in sealed form under the write lock; a failure
// throws CommandError with the database's text and leaves the earlier value.
void save_credential(Database& db, std::string_view key, std::string_view value);
// The same on a writing connection whose write lock the caller holds.
void store_credential(Connection& w, std::string_view key, std::string_view value);
// Puts `next` (a rotated token) in place of the stored credential only while that still opens to
// `previous`: a credential the user removed stays removed, and one entered since stays. Answers
// whether it was stored; the caller holds the write lock of `w`.
bool replace_credential(Connection& w, std::string_view key, std::string_view previous, std::string_view next);

// Deletes every catalogue row of 阿里云盘 (and its name-index entries) and the key
// last_scan_阿里云盘; the stored token and the cached thumbnails stay. Answers
// "已清除 {n} 条阿里云盘记录".
std::string clear_ali_data(Database& db);

}  // namespace kolvanet
