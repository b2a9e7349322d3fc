#pragma once
// The record of one catalogued file, shared by the source pages, the timeline and the tag pages.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "db/sqlite.h"

namespace kolvanet {

struct FileItem {
  int64_t id = 0;
  std::string file_path;
  std::string file_name;
  int64_t file_size = 0;
  std::string file_type;
  std::string source;
  std::optional<std::string> modified_at;
  KV_FIELDS(id, file_path, file_name, file_size, file_type, source, modified_at)
};

struct TimelinePage {
  std::vector<FileItem> files;
  int64_t total = 0;
  KV_FIELDS(files, total)
};

// The columns a FileItem is read from, in order.
inline constexpr const char* kFileItemColumns = "id, file_path, file_name, file_size, file_type, source, modified_at";

// Reads a FileItem from a row whose first seven columns are kFileItemColumns (starting at `first`).
FileItem read_file_item(const Statement& st, int first = 0);

}  // namespace kolvanet
