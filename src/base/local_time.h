#pragma once
// Date-time texts in the catalogue's layout "%Y-%m-%d %H:%M:%S".
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace kolvanet {

// A moment as local time text.
std::string local_time_text(std::time_t t);
// Now, as local time text.
std::string now_local_text();
// A moment in local time as the 14 digits of its text (YYYYMMDDhhmmss), for comparing times as
// integers; -1 for a year outside 0–9999.
int64_t local_time_key(std::time_t t);
// The digits of a time text in the catalogue's layout (the number orders as the text does); -1 for a
// text in any other layout.
int64_t time_text_key(std::string_view text);

}  // namespace kolvanet
