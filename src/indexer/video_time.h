#pragma once
// The capture time of an MP4/MOV video: the creation time of its movie header ("mvhd").
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kolvanet {

// "YYYY-MM-DD HH:MM:SS" (UTC) from the first "mvhd" box type in the bytes; none when there is no
// usable one, or the time is unset (0), before 1970 or beyond the calendar's range.
std::optional<std::string> parse_mvhd_creation_time(std::string_view bytes);
// The same over the first 8192 bytes of a regular file; none when it cannot be read.
std::optional<std::string> read_video_creation_time(const std::filesystem::path& path);

}  // namespace kolvanet
