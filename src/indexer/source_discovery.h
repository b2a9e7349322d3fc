#pragma once
// Every source the catalogue knows or can reach now, with whether it is connected and its row count.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "db/database.h"

namespace kolvanet {

struct DetectedSource {
  std::string id;
  std::string name;
  std::string display_name;
  std::string source_type;
  std::string icon;
  bool is_connected = false;
  int64_t file_count = 0;
  KV_FIELDS(id, name, display_name, source_type, icon, is_connected, file_count)
};

std::vector<DetectedSource> detect_available_sources(Database& db);

// The first `n` bytes of a text, shortened to the last whole UTF-8 character.
std::string utf8_prefix(const std::string& text, size_t n);

}  // namespace kolvanet
