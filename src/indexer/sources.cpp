/*
 * Answers questions about the catalogue's sources from the files and key_value tables, and changes
 * them when the auto_index switch is set, one source is removed or everything is wiped. Reads run
 * on a connection from db.conn(); writes go through db.write_lock(). Key names in key_value tie
 * the functions together: the usb_connected_ and last_scan_ keys that the listings read are the
 * ones removal deletes. The helpers for sizes, years and sample paths turn a failed statement into
 * 0, none or a shorter list, so one failure leaves a gap in the statistics instead of ending the
 * call.
 */
#include "indexer/sources.h"

#include <filesystem>

#include "base/parallel.h"
#include "base/vocabulary.h"
#include "db/file_rows.h"
#include "db/schema.h"
#include "db/size_sums.h"
#include "db/settings.h"
#include "indexer/file_watcher.h"
#include "platform/data_dir.h"

namespace kolvanet {

namespace {

// The rest of such a key is the source name. The same text stands in the LIKE pattern of
// get_online_usb and in the DELETE of remove_source_data, so the three must change together.
constexpr std::string_view kUsbPrefix = "usb_connected_";

// The SQL must take the source as ?1 and give the year in its first column. No row, a NULL and a
// failed statement all come back as none.
std::optional<int32_t> year_or_none(Connection& c, std::string_view sql, const std::string& source) {
  try {
    auto st = c.prepare(sql);
    st.bind(1, source);
    if (!st.step() || st.is_null(0)) return std::nullopt;
    return static_cast<int32_t>(st.int64(0));
  } catch (const DbError&) {
    return std::nullopt;
  }
}

// Up to five paths of a class, starting at a random row among the first (count − 5).
std::vector<std::string> sample_file_paths(Connection& c, const char* file_type, int64_t count) {
  std::vector<std::string> out;
  if (count <= 0) return out;
  try {
    // With a count of 12 the offset is 0 to 6, so five rows still follow it. Counts up to 5 take
    // the plain statement, which keeps the modulus above zero.
    auto st = count <= 5 ? c.prepare("SELECT file_path FROM files WHERE file_type = ?1 LIMIT ?2")
                         : c.prepare("SELECT file_path FROM files WHERE file_type = ?1 LIMIT ?2 "
                                     "OFFSET (ABS(RANDOM()) % ?3)");
    st.bind(1, file_type);
    st.bind(2, std::min<int64_t>(count, 5));
    if (count > 5) st.bind(3, count - 5);
    while (st.step())
      if (!st.is_null(0)) out.push_back(st.text(0));
  } catch (const DbError&) {
  }
  // Paths read before a failure are still returned.
  return out;
}

// The sizes of the rows a condition (" WHERE …", or "") picks, summed without overflow; 0 when the
// statement fails.
uint64_t total_size_of(Connection& c, const char* where, const std::string& source) {
  try {
    auto st = c.prepare(std::string("SELECT ") + kSizeSumColumns + " FROM files" + where);
    // Without a condition the statement has no ?1 to bind.
    if (*where) st.bind(1, source);
    return st.step() ? capped_size(size_sum_at(st, 0)) : 0;
  } catch (const DbError&) {
    return 0;
  }
}

}  // namespace

std::vector<SourceSummary> get_sources(Database& db) {
  auto c = db.conn();
  auto st = c->prepare(std::string("SELECT source, COUNT(*), ") + kSizeSumColumns + " FROM files GROUP BY source");
  std::vector<SourceSummary> out;
  while (st.step()) out.push_back({st.text(0), st.int64(1), capped_size(size_sum_at(st, 2))});
  return out;
}

std::vector<std::string> get_online_usb(Database& db) {
  auto c = db.conn();
  std::vector<std::string> out;
  auto st = c->prepare("SELECT key FROM key_value WHERE key LIKE 'usb_connected_%'");
  while (st.step()) {
    std::string_view key = st.text_view(0);
    // In LIKE an underscore matches any one character and ASCII case is ignored, so the pattern
    // also lets through keys that merely resemble the prefix. This exact comparison drops them.
    if (key.size() >= kUsbPrefix.size() && key.substr(0, kUsbPrefix.size()) == kUsbPrefix)
      out.emplace_back(key.substr(kUsbPrefix.size()));
  }
  return out;
}

std::string scan_time_clock(const std::string& value) {
  if (value.size() < 16) return value;
  // In "2024-05-01 13:45:10" the date and its separator take 11 bytes, and the next five are
  // "13:45". Sixteen bytes is the least that holds all five.
  return value.substr(11, 5);
}

ScanTimes get_scan_times(Database& db) {
  auto c = db.conn();
  ScanTimes t;
  auto st = c->prepare("SELECT key, value FROM key_value WHERE key LIKE 'last_scan_%'");
  while (st.step()) {
    if (st.is_null(1)) continue;
    std::string_view key = st.text_view(0);
    // The pattern also picks up the last_scan_ keys of single drives, which match neither name and
    // are passed over.
    if (key == "last_scan_local") t.local = scan_time_clock(st.text(1));
    else if (key == "last_scan_cloud") t.cloud = scan_time_clock(st.text(1));
  }
  return t;
}

DbStats get_db_stats(Database& db) {
  auto c = db.conn();
  DbStats s;
  s.total_files = c->try_query_int64_or(0, "SELECT COUNT(*) FROM files");
  s.indexed_files = c->try_query_int64_or(0, "SELECT COUNT(*) FROM files WHERE sha256_hash IS NOT NULL");
  // The sum reads an entry of every row and the picture count and cover as many again as the other
  // counts: on free pooled connections they run beside the rest.
  const std::string_view image = wire_name(FileClass::Image), video = wire_name(FileClass::Video);
  std::vector<ReadGuard> helpers;
  while (helpers.size() < 2)
    if (auto h = db.try_pooled_conn()) helpers.push_back(std::move(*h));
    else break;
  // Part 0 runs on the function's own connection, part 1 on the first helper and part 2 on the
  // second. A part whose helper is lacking falls back to the own connection, which relies on the
  // parts then running one after another.
  auto on = [&](size_t part) -> Connection& { return part == 0 || helpers.size() < part ? *c : *helpers[part - 1]; };
  // Each part fills fields of the result that no other part touches, so they need no lock when run
  // in parallel. A new statistic has to keep to that split.
  auto work = [&](size_t part) {
    if (part == 1) {
      s.total_size = total_size_of(on(1), "", "");
    } else if (part == 2) {
      s.image_count = on(2).try_query_int64_or(0, "SELECT COUNT(*) FROM files WHERE file_type = 'image'");
      // The count has to come first, as it sets the range of the random offset. Passing data() as
      // a C string relies on wire_name giving NUL-terminated text.
      s.image_cover = sample_file_paths(on(2), image.data(), s.image_count);
    } else {
      s.video_count = c->try_query_int64_or(0, "SELECT COUNT(*) FROM files WHERE file_type = 'video'");
      s.document_count = c->try_query_int64_or(0, "SELECT COUNT(*) FROM files WHERE file_type = 'document'");
      s.audio_count = c->try_query_int64_or(0, "SELECT COUNT(*) FROM files WHERE file_type = 'audio'");
      s.video_cover = sample_file_paths(*c, video.data(), s.video_count);
    }
  };
  // With a single helper, parts 0 and 2 would use one connection from two threads, so anything
  // short of two helpers runs in sequence.
  if (helpers.size() == 2) {
    parallel_for(3, 3, [&](size_t part, unsigned) { work(part); });
  } else {
    for (size_t part : {1, 2, 0}) work(part);
  }
  return s;
}

SourceStats get_source_stats(Database& db, const std::string& source) {
  auto c = db.conn();
  SourceStats s;
  s.total = c->try_query_int64_or(0, "SELECT COUNT(*) FROM files WHERE source = ?1", source);
  s.image_count = c->try_query_int64_or(0, "SELECT COUNT(*) FROM files WHERE source = ?1 AND file_type = 'image'", source);
  s.document_count =
      c->try_query_int64_or(0, "SELECT COUNT(*) FROM files WHERE source = ?1 AND file_type = 'document'", source);
  s.video_count = c->try_query_int64_or(0, "SELECT COUNT(*) FROM files WHERE source = ?1 AND file_type = 'video'", source);
  s.audio_count = c->try_query_int64_or(0, "SELECT COUNT(*) FROM files WHERE source = ?1 AND file_type = 'audio'", source);
  s.software_count =
      c->try_query_int64_or(0, "SELECT COUNT(*) FROM files WHERE source = ?1 AND file_type = 'software'", source);
  s.other_count = c->try_query_int64_or(0, "SELECT COUNT(*) FROM files WHERE source = ?1 AND file_type = 'other'", source);
  s.total_size = total_size_of(*c, " WHERE source = ?1", source);
  // Years before 2000 are left out of the minimum only: files from 1980, 2003 and 2021 give 2003
  // and 2021. A source with nothing but older files has a max_year and no min_year.
  s.min_year = year_or_none(*c,
                            "SELECT CAST(substr(modified_at,1,4) AS INTEGER) FROM files WHERE source = ?1 AND "
                            "CAST(substr(modified_at,1,4) AS INTEGER) >= 2000 ORDER BY modified_at ASC LIMIT 1",
                            source);
  // SQLite sorts NULL below other values, so in descending order undated rows come last and a
  // dated one is taken first.
  s.max_year = year_or_none(
      *c, "SELECT CAST(substr(modified_at,1,4) AS INTEGER) FROM files WHERE source = ?1 ORDER BY modified_at DESC LIMIT 1",
      source);
  return s;
}

TimelinePage get_files_by_source(Database& db, const std::string& source, const std::optional<std::string>& file_type,
                                 std::optional<int32_t> year_from, std::optional<int32_t> year_to,
                                 std::optional<int64_t> offset, std::optional<int64_t> limit) {
  // The condition is built from fixed clauses only; every value is bound.
  std::string cond = "source = ?1";
  // The next free parameter number; ?1 is the source. With type "image", a year_to and a limit,
  // the type is ?2, the year ?3, the limit ?4 and the offset ?5.
  int next = 2;
  std::optional<int> type_param, from_param, to_param;
  if (file_type && !file_type->empty() && *file_type != "all") {
    if (*file_type == "media") {
      cond += " AND file_type IN ('audio','video')";
    } else {
      type_param = next++;
      cond += " AND file_type = ?" + std::to_string(*type_param);
    }
  }
  // Rows without a modification time pass both year bounds, so undated files stay visible under a
  // year filter.
  if (year_from) {
    from_param = next++;
    cond += " AND (modified_at IS NULL OR CAST(substr(modified_at,1,4) AS INTEGER) >= ?" +
            std::to_string(*from_param) + ")";
  }
  if (year_to) {
    to_param = next++;
    cond += " AND (modified_at IS NULL OR CAST(substr(modified_at,1,4) AS INTEGER) <= ?" + std::to_string(*to_param) +
            ")";
  }
  // Shared by the count and the page statement, so the total describes the same rows that are
  // paged through.
  auto bind = [&](Statement& st) {
    st.bind(1, source);
    if (type_param) st.bind(*type_param, *file_type);
    if (from_param) st.bind(*from_param, static_cast<int64_t>(*year_from));
    if (to_param) st.bind(*to_param, static_cast<int64_t>(*year_to));
  };

  auto c = db.conn();
  TimelinePage page;
  try {
    auto st = c->prepare("SELECT COUNT(*) FROM files WHERE " + cond);
    bind(st);
    page.total = st.step() ? st.int64(0) : 0;
  } catch (const DbError&) {
    page.total = 0;
  }
  // Equal modification times page in a stable order: the id breaks the tie.
  std::string sql = std::string("SELECT ") + kFileItemColumns + " FROM files WHERE " + cond +
                    " ORDER BY modified_at DESC, id DESC";
  // The offset counts only together with a limit; without one, every matching row is returned.
  if (limit) sql += " LIMIT ?" + std::to_string(next) + " OFFSET ?" + std::to_string(next + 1);
  auto st = c->prepare(sql);
  bind(st);
  if (limit) {
    st.bind(next, *limit);
    st.bind(next + 1, offset.value_or(0));
  }
  while (st.step()) page.files.push_back(read_file_item(st));
  return page;
}

bool get_auto_index(Database& db) {
  auto v = settings::get(db, "auto_index");
  // A switch that was never stored counts as on.
  return !v || *v == "1";
}

void set_auto_index(const AppHandle& app, bool enabled, Database& db) {
  // Must be read before the write, or the change from off to on could not be told from a repeated
  // on.
  const bool was_on = get_auto_index(db);
  {
    // The inner block releases the write lock before the watcher is asked to catch up.
    auto w = db.write_lock();
    w->execute("INSERT OR REPLACE INTO key_value (key, value) VALUES ('auto_index', ?1)", enabled ? "1" : "0");
  }
  // While it was off the watcher dropped what it saw: turning it on brings the watched drives up to date.
  if (enabled && !was_on) request_watch_catch_up(app);
}

std::optional<std::string> cloud_credential_key(const std::string& source_name) {
  if (source_name == kBaiduSource) return "baidu_cookie";
  if (source_name == kWeiyunSource) return "weiyun_cookie";
  if (source_name == kAliSource) return "ali_refresh_token";
  return std::nullopt;
}

int64_t remove_source_data(const std::string& source_name, bool keep_source, Database& db,
                           const std::function<void(const std::string&)>& remove_thumbnail, const AppHandle& app) {
  // Held until the function returns, so the thumbnail callback and the event also run under the
  // write lock.
  auto w = db.write_lock();
  std::vector<std::string> paths;
  {
    // The paths are collected first because they cannot be looked up once the rows are gone. If
    // this read fails, the rows are still removed, but thumbnails of unread paths are not.
    auto st = w->prepare("SELECT file_path FROM files WHERE source = ?1");
    st.bind(1, source_name);
    try {
      while (st.step())
        if (!st.is_null(0)) paths.push_back(st.text(0));
    } catch (const DbError&) {
    }
  }
  for (const auto& p : paths) remove_thumbnail(p);
  const int64_t removed = in_transaction(*w, [&] {
    return static_cast<int64_t>(remove_file_rows_where(*w, "source = ?1", source_name).size());
  });
  // These deletes run after the row transaction, each on its own: a failing one is passed over and
  // the others still run.
  auto ignore = [&](std::string_view sql, const std::string& value) {
    try {
      w->execute(sql, value);
    } catch (const DbError&) {
    }
  };
  if (!keep_source) {
    ignore("DELETE FROM key_value WHERE key = 'usb_connected_' || ?1", source_name);
    // Here the source name is the value, not part of the key.
    ignore("DELETE FROM key_value WHERE value = ?1 AND key LIKE 'phone_connected_%'", source_name);
    // The watcher takes its drives from the last_scan_ keys, so deleting a drive's key also ends
    // the watching of that drive.
    ignore("DELETE FROM key_value WHERE key = 'last_scan_' || ?1", source_name);
  }
  // A cloud drive's credential goes whenever its data goes: a removed cloud source must not stay
  // connected behind the user's back.
  if (auto key = cloud_credential_key(source_name)) ignore("DELETE FROM key_value WHERE key = ?1", *key);
  app.emit("source:data-cleared", source_name);
  return removed;
}

void delete_all_data(Database& db, const AppHandle& app) {
  auto w = db.write_lock();
  remove_all_file_rows(*w);
  // Emptying key_value also drops the cloud credentials, the scan times and the auto_index switch,
  // which then reads as on.
  for (const char* sql : {"DELETE FROM sync_ops", "DELETE FROM tags", "DELETE FROM key_value"}) w->exec(sql);
  // A new identity, and no index data derived from what was deleted (the picture search's graphs).
  ensure_catalogue_id(*w);
  remove_catalogue_index_data(catalogue_folder(*w));
  std::error_code ec;
  const auto thumbs = data_dir() / "thumbnails";
  // With the error code, a file system failure here does not throw, and the wipe carries on.
  std::filesystem::remove_all(thumbs, ec);
  std::filesystem::create_directories(thumbs, ec);
  app.emit("source:data-cleared", "__all__");
  // Has to follow the DELETE on tags, which would otherwise take the defaults too.
  seed_default_tags(*w);
}

}  // namespace kolvanet
