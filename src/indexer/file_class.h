#pragma once
// The class of a file by its extension: the value of the catalogue's `file_type` column.
#include <filesystem>

namespace kolvanet {

// "image", "video", "document", "audio", "software" or "other" (a static text). Never fails.
const char* classify_file_type(const std::filesystem::path& path);

}  // namespace kolvanet
