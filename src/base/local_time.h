#pragma once
// Date-time texts in the catalogue's layout "%Y-%m-%d %H:%M:%S".
#include <ctime>
#include <string>

namespace kolvanet {

// A moment as local time text.
std::string local_time_text(std::time_t t);
// Now, as local time text.
std::string now_local_text();

}  // namespace kolvanet
