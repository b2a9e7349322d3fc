/*
 * Turns catalogue rows into events by two methods. Photos and videos are read in time order and
 * cut into runs wherever two neighbouring rows do not belong together, while documents are
 * collected by parent folder whatever their dates. Each reader skips a row whose columns have an
 * unexpected storage class, and groups below kEventMinMembers are dropped. The clusters are built
 * anew from the database on each call, so the numbers in their ids are positions in that one
 * result, not lasting identities.
 */
#include "dedup/event_clustering.h"

#include <cmath>
#include <unordered_map>

#include "db/database.h"

namespace kolvanet {

namespace {

// The haversine formula is twice the radius times the arcsine, so the diameter saves the factor of
// two.
constexpr double kEarthDiameterMetres = 12742000.0;
constexpr double kDegreesToRadians = 0.017453292519943295;

// Column readers that refuse a value of the wrong storage class, so that such a row is skipped.
bool is_type(const Statement& st, int col, int type) { return sqlite3_column_type(st.raw(), col) == type; }
bool read_id(const Statement& st, int col, int64_t& out) {
  if (!is_type(st, col, SQLITE_INTEGER)) return false;
  out = st.int64(col);
  return true;
}
bool read_text(const Statement& st, int col, std::string& out) {
  if (!is_type(st, col, SQLITE_TEXT)) return false;
  out = st.text(col);
  return true;
}
bool read_opt_text(const Statement& st, int col, std::optional<std::string>& out) {
  // NULL is an accepted value here: it empties the optional and the row stays. Only a value of
  // another storage class returns false.
  if (st.is_null(col)) return out.reset(), true;
  if (!is_type(st, col, SQLITE_TEXT)) return false;
  out = st.text(col);
  return true;
}
bool read_opt_real(const Statement& st, int col, std::optional<double>& out) {
  if (st.is_null(col)) return out.reset(), true;
  // SQLite can hold a whole number as an integer, so both numeric classes count as a real value.
  if (!is_type(st, col, SQLITE_FLOAT) && !is_type(st, col, SQLITE_INTEGER)) return false;
  out = st.real(col);
  return true;
}

// A photo or video on its way into a run; videos leave the coordinates empty.
struct TimedRow {
  int64_t id = 0;
  std::string path;
  std::optional<double> lat, lng;
  std::optional<std::string> taken_at;
};

// Same day: both times at least 10 bytes long with equal first 10 bytes.
bool same_day(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && a->size() >= 10 && b->size() >= 10 && a->compare(0, 10, *b, 0, 10) == 0;
}

// Splits rows into runs of neighbours that `joins` accepts and hands each run of 3 or more to `make`.
template <typename Row, typename Joins, typename Make>
void for_each_run(const std::vector<Row>& rows, Joins&& joins, Make&& make) {
  // The index goes one past the last row so that the final run is closed too; with no rows the
  // loop never starts. For 5 rows with a break between rows 1 and 2, i = 2 closes [0, 2), which is
  // too short, and i = 5 hands over [2, 5).
  size_t start = 0;
  for (size_t i = 1; i <= rows.size(); ++i) {
    if (i < rows.size() && joins(rows[i - 1], rows[i])) continue;
    if (i - start >= kEventMinMembers) make(start, i);
    start = i;
  }
}

// Needs a non-empty range of rows sorted by time: the first and last rows supply the start and end
// times without a search.
EventCluster timed_event(const char* kind, size_t number, const std::vector<TimedRow>& rows, size_t begin,
                         size_t end) {
  EventCluster e;
  e.cluster_id = std::string("event_") + kind + "_" + std::to_string(number);
  e.cluster_type = kind;
  e.date_label = event_date_label(rows[begin].taken_at);
  e.file_count = end - begin;
  for (size_t i = begin; i < end; ++i) e.files.push_back(rows[i].id);
  e.start_time = rows[begin].taken_at;
  e.end_time = rows[end - 1].taken_at;
  return e;
}

// The parent folder text, or none for a path without one.
std::optional<std::string> parent_folder(const std::string& path) {
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  size_t end = path.size();
  while (end > 0 && is_sep(path[end - 1])) --end;
  if (end == 0) return std::nullopt;  // empty, or only a root
  size_t sep = end;
  while (sep > 0 && !is_sep(path[sep - 1])) --sep;
  if (sep == 0) return std::string();  // a single relative name: its parent is the empty path
  size_t keep = sep - 1;
  while (keep > 0 && is_sep(path[keep - 1])) --keep;
  if (keep == 0) return path.substr(0, 1);  // the root itself
  return path.substr(0, keep);
}

}  // namespace

// One degree of latitude along a meridian comes to about 111 195 m, so two photos that far apart
// exceed the 50 000 m limit, while 0.4 degrees (about 44 478 m) stays within it.
double event_distance_metres(double lat1, double lng1, double lat2, double lng2) {
  const double r = kDegreesToRadians;
  const double s_lat = std::sin((lat2 - lat1) * r * 0.5);
  const double s_lng = std::sin((lng2 - lng1) * r * 0.5);
  const double a = s_lat * s_lat + std::cos(lat1 * r) * std::cos(lat2 * r) * s_lng * s_lng;
  return kEarthDiameterMetres * std::asin(std::sqrt(a));
}

// Rows joined by same_day have times of at least 10 bytes, so among the events built here only a
// document event can show a shorter time whole.
std::string event_date_label(const std::optional<std::string>& time) {
  if (!time) return "未知日期";
  if (time->size() < 10) return *time;
  return time->substr(0, 10);
}

std::string event_folder_key(const std::string& file_path) {
  // The label replaces only a missing parent. A bare relative name keeps the empty string as its
  // key.
  return parent_folder(file_path).value_or("未知文件夹");
}

std::vector<EventCluster> cluster_photo_events(Database& db) {
  auto c = db.conn();
  // The sort is essential, because for_each_run compares neighbours only: unsorted rows would
  // split one day into several runs.
  auto st = c->prepare(
      "SELECT f.id, f.file_path, f.gps_lat, f.gps_lng, e.taken_at FROM files f "
      "JOIN exif_data e ON e.file_id = f.id WHERE f.file_type = 'image' AND e.taken_at IS NOT NULL "
      "ORDER BY e.taken_at");
  std::vector<TimedRow> rows;
  while (st.step()) {
    TimedRow r;
    if (!read_id(st, 0, r.id) || !read_text(st, 1, r.path) || !read_opt_real(st, 2, r.lat) ||
        !read_opt_real(st, 3, r.lng) || !read_opt_text(st, 4, r.taken_at))
      continue;
    // Photos without coordinates take no part and do not interrupt a run of the others.
    if (!r.lat || !r.lng) continue;
    rows.push_back(std::move(r));
  }
  std::vector<EventCluster> events;
  for_each_run(
      rows,
      [](const TimedRow& a, const TimedRow& b) {
        // Each photo is compared with the one before it, not with the first of the run, so a
        // journey in short steps can stretch one event well beyond the distance limit.
        if (!same_day(a.taken_at, b.taken_at)) return false;
        const double d = event_distance_metres(*a.lat, *a.lng, *b.lat, *b.lng);
        return d <= kEventMaxDistanceMetres;  // not a number: the run closes
      },
      [&](size_t begin, size_t end) {
        // Numbering follows the events already kept, so runs that were too short leave no gaps.
        EventCluster e = timed_event("photo", events.size() + 1, rows, begin, end);
        e.name = e.date_label + " · " + std::to_string(e.file_count) + "张照片";
        // The cover is the middle photo; with an even count it is the later of the two middle
        // ones, such as the third of four.
        e.cover_file_path = rows[begin + (end - begin) / 2].path;
        e.location = "同一地点";
        events.push_back(std::move(e));
      });
  return events;
}

std::vector<EventCluster> cluster_video_events(Database& db) {
  auto c = db.conn();
  // The left join keeps videos without a capture time. SQLite sorts NULL first, and same_day
  // refuses a missing time, so each of them forms a run of one and is dropped.
  auto st = c->prepare(
      "SELECT f.id, f.file_path, f.duration_secs, e.taken_at FROM files f "
      "LEFT JOIN exif_data e ON e.file_id = f.id WHERE f.file_type = 'video' ORDER BY e.taken_at");
  std::vector<TimedRow> rows;
  while (st.step()) {
    TimedRow r;
    std::optional<double> duration;  // read as the row's type check, not used
    if (!read_id(st, 0, r.id) || !read_text(st, 1, r.path) || !read_opt_real(st, 2, duration) ||
        !read_opt_text(st, 3, r.taken_at))
      continue;
    rows.push_back(std::move(r));
  }
  std::vector<EventCluster> events;
  for_each_run(
      rows, [](const TimedRow& a, const TimedRow& b) { return same_day(a.taken_at, b.taken_at); },
      [&](size_t begin, size_t end) {
        EventCluster e = timed_event("video", events.size() + 1, rows, begin, end);
        e.name = e.date_label + " · " + std::to_string(e.file_count) + " 个视频";
        e.cover_file_path = rows[begin].path;
        events.push_back(std::move(e));
      });
  return events;
}

std::vector<EventCluster> cluster_document_events(Database& db) {
  struct DocRow {
    int64_t id = 0;
    std::string path;
    std::optional<std::string> modified_at;
  };
  auto c = db.conn();
  auto st = c->prepare(
      "SELECT id, file_path, file_name, modified_at, author FROM files WHERE file_type = 'document' "
      "AND modified_at IS NOT NULL AND author IS NOT NULL ORDER BY author, modified_at");
  // Folders in the order they first appear (any order would do; this one is stable between calls).
  std::vector<std::string> folders;
  std::unordered_map<std::string, std::vector<DocRow>> by_folder;
  while (st.step()) {
    DocRow r;
    // Name and author are read only as type checks: a wrong storage class in either drops the row.
    std::string name;
    std::optional<std::string> author;
    if (!read_id(st, 0, r.id) || !read_text(st, 1, r.path) || !read_text(st, 2, name) ||
        !read_opt_text(st, 3, r.modified_at) || !read_opt_text(st, 4, author))
      continue;
    std::string key = event_folder_key(r.path);
    // The key is copied into the list of folders only on first sight, so every folder in that list
    // has an entry in the map.
    auto [it, fresh] = by_folder.try_emplace(key);
    if (fresh) folders.push_back(key);
    it->second.push_back(std::move(r));
  }
  std::vector<EventCluster> events;
  for (const std::string& folder : folders) {
    const auto& docs = by_folder[folder];
    if (docs.size() < kEventMinMembers) continue;
    EventCluster e;
    e.cluster_id = "event_document_" + std::to_string(events.size() + 1);
    e.cluster_type = "document";
    // The title uses the last component, "b" for "/a/b", while the location keeps the whole
    // folder. A key without a separator is used as it stands.
    const size_t sep = folder.find_last_of("/\\");
    const std::string folder_name = sep == std::string::npos ? folder : folder.substr(sep + 1);
    e.name = folder_name + " · " + std::to_string(docs.size()) + " 个文档";
    e.date_label = event_date_label(docs.front().modified_at);
    e.cover_file_path = docs.front().path;
    e.file_count = docs.size();
    for (const auto& d : docs) e.files.push_back(d.id);
    e.location = folder;
    e.start_time = docs.front().modified_at;
    e.end_time = docs.back().modified_at;
    events.push_back(std::move(e));
  }
  return events;
}

std::vector<EventCluster> get_event_clusters(Database& db, const std::optional<std::string>& cluster_type) {
  // An empty optional equals none of these strings, so it falls through to the combined list.
  if (cluster_type == "photo") return cluster_photo_events(db);
  if (cluster_type == "video") return cluster_video_events(db);
  if (cluster_type == "document") return cluster_document_events(db);
  std::vector<EventCluster> all = cluster_photo_events(db);
  // The kinds are appended in this order. Ids stay distinct in the joined list because each
  // carries its kind beside its number.
  for (auto* kind : {cluster_video_events, cluster_document_events}) {
    std::vector<EventCluster> more = kind(db);
    all.insert(all.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return all;
}

}  // namespace kolvanet
