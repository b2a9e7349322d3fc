#pragma once
// Judging what a provider answered before anything of it is trusted. A reply counts only when its
// status is 2xx, its body is JSON no deeper than kMaxReplyDepth, and no error code is set in it
// (`code`, `errno`, `error_code`, `ret`, `retcode`, in the reply's object or any object below it
// reached through objects, such as Weiyun's data.rsp_header.retcode; list items are not searched).
// Texts made of untrusted values are cut: a value is shown as its type and at most kShownBytes bytes.
#include <cstddef>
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
// than kMaxReplyDepth (checked on the bytes before parsing, so no depth reaches the parser).
nlohmann::json parse_reply(std::string_view body);

// The first error code set in a reply ("retcode=190011"), or "" when none is. A code counts as set
// when it is a non-zero number, a text other than "", "0" or "success" (any case), or true.
std::string reply_error_code(const nlohmann::json& reply);

// True when a name or path holds a NUL or another control character (below 0x20, or 0x7F).
bool has_control_character(std::string_view text);

}  // namespace kolvanet
