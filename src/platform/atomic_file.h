#pragma once
// Whole-file writes that readers never see half done: the bytes go to a temporary file in the same
// folder, which is then renamed over (or, without replacing, next to) the target.
#include <filesystem>
#include <string_view>

namespace kolvanet {

enum class WriteMode {
  Replace,      // the new bytes replace any file of that name
  KeepExisting  // an existing file wins; the new bytes are dropped (answers true: a file is there)
};

// Answers true when the target holds a complete file afterwards (ours, or for KeepExisting an
// earlier one). Temporary names begin with ".tmp-" and are removed on every failure.
bool write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                           WriteMode mode = WriteMode::Replace);

}  // namespace kolvanet
