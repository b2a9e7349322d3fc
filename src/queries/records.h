/*
 * Holds the plain data structs that catalogue queries fill and hand back as replies. Each struct
 * names its members again in KV_FIELDS, so a new member has to be added there too or it will not
 * be written. Some are built by position, as TagItem is in the tag queries, so reordering members
 * can silently shift values between fields of the same type.
 */
#pragma once
// The reply records of the catalogue queries, written as JSON objects in field order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "queries/file_item.h"  // FileItem, TimelinePage

namespace kolvanet {

// Nothing here ties `all` to the other six; the name search sets it after counting. A file whose
// type is none of the six classes is in neither.
struct TypeCounts {
  int64_t all = 0, image = 0, document = 0, video = 0, audio = 0, software = 0, other = 0;
  KV_FIELDS(all, image, document, video, audio, software, other)
};

struct SearchResultItem {
  std::string file_name;
  std::string file_path;
  int64_t file_size = 0;
  std::string file_type;
  std::string source;
  std::optional<std::string> modified_at;
  // Being optional, this keeps a missing score apart from a score of 0.
  std::optional<float> similarity;
  bool ai_discovered = false;
  KV_FIELDS(file_name, file_path, file_size, file_type, source, modified_at, similarity, ai_discovered)
};

struct SearchResponse {
  std::vector<SearchResultItem> results;
  TypeCounts counts;
  uint64_t ai_discovered_count = 0;
  bool ai_degraded = false;
  // AI mode: why the picture search added nothing ("AI_LOADING" while the models load, or the
  // picture search's error text); null otherwise.
  std::optional<std::string> ai_error;
  KV_FIELDS(results, counts, ai_discovered_count, ai_degraded, ai_error)
};

struct FileSearchItem {
  std::string file_name;
  std::string file_path;
  int64_t file_size = 0;
  std::string file_type;
  std::string source;
  std::optional<std::string> modified_at;
  float score = 0;
  KV_FIELDS(file_name, file_path, file_size, file_type, source, modified_at, score)
};

struct FileSearchResponse {
  std::vector<FileSearchItem> results;
  TypeCounts counts;
  KV_FIELDS(results, counts)
};

// Both ends stay empty when timeline_year_range finds no year from 2000 on, is given a type
// outside the timeline's classes, or its query fails.
struct YearRange {
  std::optional<int32_t> min_year;
  std::optional<int32_t> max_year;
  KV_FIELDS(min_year, max_year)
};

// The path comes before the name here, the reverse of SearchResultItem. Both are strings, so a
// swapped positional initialiser would still compile.
struct MemoryFileItem {
  int64_t id = 0;
  std::string file_path;
  std::string file_name;
  std::string file_type;
  std::optional<std::string> taken_at;
  KV_FIELDS(id, file_path, file_name, file_type, taken_at)
};

struct MemoryItem {
  std::string memory_type = "anniversary";
  std::string title;
  std::string subtitle;
  int64_t file_count = 0;
  int64_t source_count = 0;
  std::vector<std::string> sources;
  std::optional<std::string> cover_file_path;
  std::optional<int32_t> years_ago;
  std::vector<std::string> file_paths;
  std::vector<int64_t> file_sizes;
  std::vector<std::string> file_sources;
  std::vector<MemoryFileItem> files;
  KV_FIELDS(memory_type, title, subtitle, file_count, source_count, sources, cover_file_path, years_ago,
            file_paths, file_sizes, file_sources, files)
};

// What `count` means depends on the query: list_tags fills in the number of tagged files, while
// insert_tag and tags_of_file put 0.
struct TagItem {
  int64_t id = 0;
  std::string name;
  std::string icon;
  std::string color;
  int64_t count = 0;
  KV_FIELDS(id, name, icon, color, count)
};

// A default-constructed value already reports success with its message, so code reporting a
// failure must replace both members.
struct DeleteResult {
  bool success = true;
  std::string message = "文件已删除";
  KV_FIELDS(success, message)
};

// The optional members keep an unknown value apart from a real zero; a gps_lat of 0.0, for
// example, is a point on the equator.
struct FileDetail {
  int64_t file_id = 0;
  std::string file_name;
  std::string file_path;
  int64_t file_size = 0;
  std::string file_type;
  std::string source;
  std::optional<std::string> modified_at;
  std::optional<std::string> taken_at;
  std::optional<std::string> camera_model;
  std::optional<std::string> focal_length;
  std::optional<std::string> aperture;
  std::optional<int32_t> iso;
  std::optional<double> gps_lat;
  std::optional<double> gps_lng;
  std::optional<std::string> gps_place;
  std::optional<int32_t> width;
  std::optional<int32_t> height;
  KV_FIELDS(file_id, file_name, file_path, file_size, file_type, source, modified_at, taken_at, camera_model,
            focal_length, aperture, iso, gps_lat, gps_lng, gps_place, width, height)
};

struct AdjacentFileItem {
  std::string file_path;
  std::string file_name;
  KV_FIELDS(file_path, file_name)
};

}  // namespace kolvanet
