#pragma once
// The copy-like names layer (key "filename"): the key of a name is the name with its copy marker
// ("_副本", " - Copy", "(2)" …) and a trailing copy number removed; names that share a key are copies
// of one another.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dedup/dedup_run.h"

namespace kolvanet {

// The key of `file_name`; the name itself when no rule changes it. `name_exists` tells whether a file
// of the given name is among the names being compared: a separated number ("_1", " - 2" …) counts as a
// copy marker only at the very end of the stem and only when the name without it exists, so camera
// numbering such as IMG_1234.jpg is no copy of IMG.jpg.
std::string copy_name_key(std::string_view file_name, const std::function<bool(std::string_view)>& name_exists);

// The copy-like names layer (key "filename"): candidates (files over 10,240 bytes of the chosen sources)
// whose name changes under copy_name_key, grouped by key; reads no file.
std::vector<DedupGroup> detect_filename_duplicates(DedupLayerContext& ctx);

inline constexpr const char* kCopyNameReason = "文件名模式检测为疑似复制";

}  // namespace kolvanet
