#pragma once
// What the catalogue knows per source: lists, statistics, pages of files, scan times, the automatic
// indexing switch, and removal of one source's data or of everything.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "base/json_writer.h"
#include "db/database.h"
#include "queries/file_item.h"

namespace kolvanet {

// Sizes are summed without overflow (db/size_sums.h), whatever the catalogue holds.
struct SourceSummary {
  std::string name;
  int64_t count = 0;
  uint64_t total_size = 0;
  KV_FIELDS(name, count, total_size)
};

struct ScanTimes {
  std::optional<std::string> local;
  std::optional<std::string> cloud;
  KV_FIELDS(local, cloud)
};

struct DbStats {
  int64_t total_files = 0;
  int64_t indexed_files = 0;
  uint64_t total_size = 0;
  int64_t image_count = 0;
  int64_t video_count = 0;
  int64_t document_count = 0;
  int64_t audio_count = 0;
  std::vector<std::string> image_cover;
  std::vector<std::string> video_cover;
  KV_FIELDS(total_files, indexed_files, total_size, image_count, video_count, document_count, audio_count,
            image_cover, video_cover)
};

struct SourceStats {
  int64_t total = 0;
  int64_t image_count = 0;
  int64_t document_count = 0;
  int64_t video_count = 0;
  int64_t audio_count = 0;
  int64_t software_count = 0;
  int64_t other_count = 0;
  uint64_t total_size = 0;
  std::optional<int32_t> min_year;
  std::optional<int32_t> max_year;
  KV_FIELDS(total, image_count, document_count, video_count, audio_count, software_count, other_count, total_size,
            min_year, max_year)
};

std::vector<SourceSummary> get_sources(Database& db);
std::vector<std::string> get_online_usb(Database& db);
ScanTimes get_scan_times(Database& db);
// HH:MM of a stored scan time; a value shorter than 16 bytes is answered whole.
std::string scan_time_clock(const std::string& value);

DbStats get_db_stats(Database& db);
SourceStats get_source_stats(Database& db, const std::string& source);

TimelinePage get_files_by_source(Database& db, const std::string& source, const std::optional<std::string>& file_type,
                                 std::optional<int32_t> year_from, std::optional<int32_t> year_to,
                                 std::optional<int64_t> offset, std::optional<int64_t> limit);

bool get_auto_index(Database& db);
// Turning it on after it was off asks the file watcher to bring the watched drives up to date.
void set_auto_index(const AppHandle& app, bool enabled, Database& db);

// Removes the source's rows (and, unless the source is kept, the records the application holds about
// it). `remove_thumbnail` deletes the cached thumbnail of one catalogue path.
int64_t remove_source_data(const std::string& source_name, bool keep_source, Database& db,
                           const std::function<void(const std::string&)>& remove_thumbnail, const AppHandle& app);
void delete_all_data(Database& db, const AppHandle& app);

// The credential key of a cloud drive's source name, or none.
std::optional<std::string> cloud_credential_key(const std::string& source_name);

}  // namespace kolvanet
