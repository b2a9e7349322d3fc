#pragma once
// The asset report and its two drill-down lists (the largest files, one year's untouched files).
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "base/json_writer.h"
#include "db/sqlite.h"

namespace kolvanet {

struct ReportSourceItem {
  std::string name;
  int64_t count = 0;
  double size_gb = 0;
  double percentage = 0;
  KV_FIELDS(name, count, size_gb, percentage)
};

struct ReportTypeItem {
  std::string label;
  int64_t count = 0;
  double percentage = 0;
  KV_FIELDS(label, count, percentage)
};

struct DustYearItem {
  int32_t year = 0;
  int64_t count = 0;
  std::string label;
  KV_FIELDS(year, count, label)
};

struct YearTrendItem {
  int32_t year = 0;
  int64_t photos = 0, videos = 0, documents = 0;
  KV_FIELDS(year, photos, videos, documents)
};

struct LargeFileItem {
  int64_t id = 0;
  std::string file_path;
  std::string file_name;
  int64_t file_size = 0;
  std::string file_type;
  std::string source;
  KV_FIELDS(id, file_path, file_name, file_size, file_type, source)
};

struct DustFileItem {
  int64_t id = 0;
  std::string file_path;
  std::string file_name;
  int64_t file_size = 0;
  std::string file_type;
  std::string source;
  std::string modified_at;
  double years_untouched = 0;
  KV_FIELDS(id, file_path, file_name, file_size, file_type, source, modified_at, years_untouched)
};

struct AssetReport {
  int64_t total_files = 0;
  uint64_t total_size_bytes = 0;  // summed without overflow (db/size_sums.h)
  std::vector<ReportSourceItem> sources;
  std::vector<ReportTypeItem> top_types;
  std::string time_span;
  std::vector<DustYearItem> dust_years;
  std::vector<YearTrendItem> yearly_trend;
  std::vector<LargeFileItem> large_files;
  int64_t saveable_bytes = 0;
  int64_t saveable_groups = 0;
  std::string generated_at;
  KV_FIELDS(total_files, total_size_bytes, sources, top_types, time_span, dust_years, yearly_trend, large_files,
            saveable_bytes, saveable_groups, generated_at)
};

// `now` stands for the system clock (UTC); the untouched-file cut-off is its date one year earlier.
// A second reading connection, when one is given, reads part of the report at the same time.
AssetReport build_report(Connection& c, std::time_t now, Connection* helper = nullptr);
// (saveable bytes, group count) over the groups of identical stored content hashes.
std::pair<int64_t, int64_t> query_saveable_space(Connection& c);
std::vector<LargeFileItem> list_large_files(Connection& c);
std::vector<DustFileItem> list_dust_files_of_year(Connection& c, int32_t year, std::time_t now);

}  // namespace kolvanet
