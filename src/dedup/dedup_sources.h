#pragma once
// The sources the user can choose for an analysis (get_dedup_sources): the catalogue's sources by
// falling row count, then the fixed drives that have no rows yet.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "db/database.h"

namespace kolvanet {

struct DedupSource {
  std::string name;         // the `source` text, or a fixed drive's letter text ("D盘")
  uint64_t total_files = 0;
  bool is_connected = false;
  std::string source_type;  // the stored kind ("local", "usb", "phone", "cloud") or a drive description
  KV_FIELDS(name, total_files, is_connected, source_type)
};

std::vector<DedupSource> get_dedup_sources(Database& db);

// The display kind of a source whose stored kind is empty or "已索引来源", from its name.
std::string display_kind_from_name(const std::string& name);

}  // namespace kolvanet
