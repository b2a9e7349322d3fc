#pragma once
// What the catalogue holds about phones, for diagnosing phone indexing: the connected-phone keys,
// the phone rows with a sample, each phone's source and the first phone's statistics.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/vocabulary.h"
#include "db/database.h"

namespace kolvanet {

struct AvailableSource {
  std::string name;
  std::string display_name;
  std::string source_type{wire_name(SourceType::Phone)};
  int64_t file_count = 0;
  bool is_connected = true;
  KV_FIELDS(name, display_name, source_type, file_count, is_connected)
};

struct PhoneSourceStats {
  int64_t total = 0;
  int64_t image_count = 0;
  std::vector<std::string> modified_sample;
  KV_FIELDS(total, image_count, modified_sample)
};

struct PhoneDiagnostics {
  std::optional<std::string> phone_connected_key;
  int64_t phone_files_count = 0;
  std::vector<std::string> phone_files_sample;
  std::vector<AvailableSource> available_sources_phone;
  std::optional<PhoneSourceStats> source_stats_phone;
  KV_FIELDS(phone_connected_key, phone_files_count, phone_files_sample, available_sources_phone, source_stats_phone)
};

// Reads under the write lock, so that no scan writes between the counts. A count whose query fails
// reads 0; a sample keeps the rows read before a failure.
PhoneDiagnostics phone_diagnostics(Database& db);

}  // namespace kolvanet
