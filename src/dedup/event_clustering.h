#pragma once
// Events: runs of photos taken on one day close to one another, runs of videos taken on one day, and
// documents of one folder. Computed afresh from the catalogue on every call; nothing is stored.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"

namespace kolvanet {

class Database;

// One event (item of get_event_clusters).
struct EventCluster {
  std::string cluster_id;    // "event_photo_{n}", "event_video_{n}", "event_document_{n}"
  std::string cluster_type;  // "photo", "video" or "document"
  std::string name;          // the title shown for the event
  std::string date_label;    // the day of the event, or "未知日期"
  std::optional<std::string> cover_file_path;
  uint64_t file_count = 0;
  std::vector<int64_t> files;  // the members' file ids, in member order
  std::optional<std::string> location;
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  KV_FIELDS(cluster_id, cluster_type, name, date_label, cover_file_path, file_count, files, location, start_time,
            end_time)
};

// An event needs this many members.
inline constexpr size_t kEventMinMembers = 3;
// Neighbouring photos of one event are at most this far apart (metres).
inline constexpr double kEventMaxDistanceMetres = 50000.0;

std::vector<EventCluster> cluster_photo_events(Database& db);
std::vector<EventCluster> cluster_video_events(Database& db);
std::vector<EventCluster> cluster_document_events(Database& db);

// The body of get_event_clusters: "photo", "video" or "document" gives that kind alone; anything else,
// and none, all three kinds (photos, then videos, then documents).
std::vector<EventCluster> get_event_clusters(Database& db, const std::optional<std::string>& cluster_type);

// The haversine distance in metres between two points given in degrees.
double event_distance_metres(double lat1, double lng1, double lat2, double lng2);
// "未知日期" without a time; the time itself when shorter than 10 bytes; else its first 10 bytes.
std::string event_date_label(const std::optional<std::string>& time);
// The folder of a path (both "/" and "\" separate); "未知文件夹" for a path without a parent.
std::string event_folder_key(const std::string& file_path);

}  // namespace kolvanet
