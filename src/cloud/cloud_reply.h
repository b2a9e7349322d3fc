#pragma once
// Judging what a provider answered before anything of it is trusted. A reply counts only when its
// status is 2xx, its body is JSON no deeper than kMaxReplyDepth, and no error code is set in it
// (`code`, `errno`, `error_code`, `ret`, `retcode`, in the reply's object or any object below it
// reached through objects, such as Weiyun's data.rsp_header.retcode; list items are not searched).
// Texts made of untrusted values are cut: a value is shown as its type and at most kShownBytes bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kolvanet {

inline constexpr size_t kMaxReplyDepth = 64;
inline constexpr size_t kShownBytes = 200;

// A text from outside, fit to show: at most `max` bytes cut on a character boundary, control
// characters as "?", "…" when cut.
std::string safe_text(std::string_view text, size_t max = kShownBytes);

// A value from outside as its type and a short part of it: "string \"abc\"", "number 12",
// "object of 3 members", "array of 2 items". Never recursive.
std::string shown_value(const nlohmann::json& v);

// Parses a reply body. Throws std::runtime_error with a safe text when it is not JSON or nests deeper
// than kMaxReplyDepth (checked on the bytes before parsing, so no depth reaches the parser). Bytes that
// are not UTF-8 and escapes of unpaired surrogates become U+FFFD, so that one damaged name spoils only
// its own entry (refused_name refuses it), never the page.
nlohmann::json parse_reply(std::string_view body);

// The first error code set in a reply ("retcode=190011"), or "" when none is. A code counts as set
// when it is a non-zero number, a text other than "", "0" or "success" (any case), or true.
std::string reply_error_code(const nlohmann::json& reply);

// Bounds of values from outside: a size of 0 to 2^53 bytes (what a double and the page hold exactly,
// far beyond any file), a time within the years 1970 to 2100. An entry outside them is left out.
inline constexpr uint64_t kMaxCloudSize = uint64_t{1} << 53;
inline constexpr int64_t kLatestCloudSecond = 4133980799;  // 2100-12-31 23:59:59 UTC
inline bool cloud_seconds_in_bounds(int64_t seconds) { return seconds >= 0 && seconds <= kLatestCloudSecond; }
// A provider's time text ("2024-01-02T03:04:05.000Z"): it begins with a date "YYYY-MM-DD" of the
// years 1970 to 2100, followed by nothing, "T" or a space.
bool iso_time_in_bounds(std::string_view text);

// True when a name or key from a provider cannot become catalogue text: it is not UTF-8, or it holds
// a control character (C0, DEL, C1 U+0080–U+009F), a bidirectional embedding, override or isolate
// (U+202A–U+202E, U+2066–U+2069, which make a shown name read other than it is), or U+FFFD (where
// parse_reply found bytes that were not UTF-8).
bool refused_name(std::string_view text);

}  // namespace kolvanet
