#include "report/report.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>

namespace kolvanet {

namespace {

bool col_is(const Statement& st, int col, int type) { return sqlite3_column_type(st.raw(), col) == type; }

int64_t int_or_zero(Connection& c, std::string_view sql) {
  try {
    return c.query_int64(sql).value_or(0);
  } catch (const DbError&) {
    return 0;
  }
}

// The first four characters as a signed decimal (a sign counts among them), else 0.
int32_t year_of(std::string_view text) {
  if (text.size() < 4) return 0;
  std::string_view four = text.substr(0, 4);
  if (four[0] == '+') four.remove_prefix(1);
  int32_t v = 0;
  auto r = std::from_chars(four.data(), four.data() + four.size(), v);
  return r.ec == std::errc() && r.ptr == four.data() + four.size() ? v : 0;
}

std::string format_utc(std::time_t t, const char* layout) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, layout, &tm));
}

double percent(int64_t part, int64_t whole) {
  return whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) * 100.0 : 0.0;
}

// The statements below name the covering index that answers each, so none reads the table rows
// (which may carry 2 KB embeddings) except for the ten largest files.
constexpr const char* kDustCut = "date(?1, 'unixepoch', '-1 years')";

}  // namespace

std::pair<int64_t, int64_t> query_saveable_space(Connection& c) {
  auto st = c.prepare(
      "SELECT COALESCE(SUM(dup.total - dup.min_size), 0), COUNT(*) FROM ( SELECT SUM(file_size) AS total, "
      "MIN(file_size) AS min_size FROM files INDEXED BY idx_files_sha256_size WHERE sha256_hash IS NOT NULL "
      "GROUP BY sha256_hash HAVING COUNT(*) > 1 ) dup");
  if (!st.step()) return {0, 0};
  return {st.int64(0), st.int64(1)};
}

AssetReport build_report(Connection& c, std::time_t now) {
  AssetReport r;
  r.total_files = int_or_zero(c, "SELECT COUNT(*) FROM files");
  r.total_size_bytes = int_or_zero(c, "SELECT COALESCE(SUM(file_size), 0) FROM files INDEXED BY idx_files_size_type");
  {
    auto st = c.prepare(
        "SELECT source, COUNT(*), COALESCE(SUM(file_size), 0) FROM files INDEXED BY idx_files_source_size "
        "GROUP BY source");
    try {
      while (st.step()) {
        if (!col_is(st, 0, SQLITE_TEXT) || !col_is(st, 1, SQLITE_INTEGER) || !col_is(st, 2, SQLITE_INTEGER)) continue;
        const int64_t bytes = st.int64(2);
        r.sources.push_back(ReportSourceItem{st.text(0), st.int64(1), static_cast<double>(bytes) / 1073741824.0,
                                             percent(bytes, r.total_size_bytes)});
      }
    } catch (const DbError&) {
    }
  }
  int64_t classified = 0;
  for (auto [label, type] : {std::pair{"🖼️ 照片", "image"}, {"🎬 视频", "video"}, {"📄 文档", "document"}}) {
    int64_t n = 0;
    try {
      n = c.query_int64("SELECT COUNT(*) FROM files WHERE file_type = ?1", std::string(type)).value_or(0);
    } catch (const DbError&) {
    }
    classified += n;
    r.top_types.push_back(ReportTypeItem{label, n, percent(n, r.total_files)});
  }
  r.top_types.push_back(ReportTypeItem{"📦 其他", r.total_files - classified, percent(r.total_files - classified, r.total_files)});

  std::optional<std::string> lo, hi;
  try {
    lo = c.query_text("SELECT MIN(modified_at) FROM files");
    hi = c.query_text("SELECT MAX(modified_at) FROM files");
  } catch (const DbError&) {
    lo.reset();
  }
  r.time_span = lo && hi ? std::to_string(year_of(*lo)) + " \u2014 " + std::to_string(year_of(*hi)) : "未知";

  // Files per year and untouched files per year: one pass each over the covering (modified_at,
  // file_type) index, grouped here rather than by sorting a million rows in the database.
  {
    auto st = c.prepare(
        "SELECT CAST(SUBSTR(modified_at,1,4) AS INTEGER) as yr, file_type FROM files INDEXED BY "
        "idx_files_modified_type WHERE modified_at IS NOT NULL");
    std::map<int64_t, YearTrendItem> years;
    try {
      while (st.step()) {
        YearTrendItem& y = years[st.int64(0)];
        const std::string_view t = st.text_view(1);
        if (t == "image") ++y.photos;
        else if (t == "video") ++y.videos;
        else if (t == "document") ++y.documents;
      }
    } catch (const DbError&) {
    }
    for (auto& [yr, y] : years) {
      if (yr < std::numeric_limits<int32_t>::min() || yr > std::numeric_limits<int32_t>::max()) continue;
      y.year = static_cast<int32_t>(yr);
      r.yearly_trend.push_back(y);
    }
  }
  {
    auto st = c.prepare(
        std::string("SELECT SUBSTR(modified_at,1,4), CAST(SUBSTR(modified_at,1,4) AS INTEGER) FROM files INDEXED BY "
                    "idx_files_modified_type WHERE modified_at < ") +
        kDustCut + " AND modified_at IS NOT NULL AND file_type IN ('image','video','document')");
    st.bind(1, static_cast<int64_t>(now));
    std::map<std::string, std::pair<int64_t, int64_t>, std::greater<>> groups;  // text -> (year, count)
    try {
      while (st.step()) {
        auto& g = groups[std::string(st.text_view(0))];
        g.first = st.int64(1);
        ++g.second;
      }
    } catch (const DbError&) {
    }
    for (const auto& [text, g] : groups) {
      if (g.first < std::numeric_limits<int32_t>::min() || g.first > std::numeric_limits<int32_t>::max()) continue;
      const auto year = static_cast<int32_t>(g.first);
      r.dust_years.push_back(DustYearItem{year, g.second, std::to_string(year) + " 年"});
    }
  }
  {
    auto st = c.prepare(
        "SELECT f.id, f.file_path, f.file_name, f.file_size, f.file_type, f.source FROM (SELECT id FROM files "
        "INDEXED BY idx_files_size_type WHERE file_type IN ('image','video','document') ORDER BY file_size DESC "
        "LIMIT 10) s CROSS JOIN files f ON f.id = s.id ORDER BY f.file_size DESC");
    try {
      while (st.step())
        r.large_files.push_back(
            LargeFileItem{st.int64(0), st.text(1), st.text(2), st.int64(3), st.text(4), st.text(5)});
    } catch (const DbError&) {
    }
  }
  try {
    std::tie(r.saveable_bytes, r.saveable_groups) = query_saveable_space(c);
  } catch (const DbError&) {
  }
  r.generated_at = format_utc(now, "%Y-%m-%d %H:%M");
  return r;
}

std::vector<LargeFileItem> list_large_files(Connection& c) {
  auto st = c.prepare(
      "SELECT f.id, f.file_path, f.file_name, f.file_size, f.file_type, f.source FROM (SELECT id FROM files "
      "INDEXED BY idx_files_size_type ORDER BY file_size DESC LIMIT 20) s CROSS JOIN files f ON f.id = s.id "
      "ORDER BY f.file_size DESC");
  std::vector<LargeFileItem> out;
  try {
    while (st.step()) {
      if (!col_is(st, 1, SQLITE_TEXT) || !col_is(st, 2, SQLITE_TEXT) || !col_is(st, 4, SQLITE_TEXT) ||
          !col_is(st, 5, SQLITE_TEXT) || !col_is(st, 3, SQLITE_INTEGER))
        continue;
      out.push_back(LargeFileItem{st.int64(0), st.text(1), st.text(2), st.int64(3), st.text(4), st.text(5)});
    }
  } catch (const DbError&) {
  }
  return out;
}

std::vector<DustFileItem> list_dust_files_of_year(Connection& c, int32_t year, std::time_t now) {
  auto st = c.prepare(
      std::string("SELECT f.id, f.file_path, f.file_name, f.file_size, f.file_type, f.source, f.modified_at FROM "
                  "files f INDEXED BY idx_files_type_year WHERE CAST(SUBSTR(f.modified_at,1,4) AS INTEGER) = ?1 AND "
                  "f.modified_at < ") +
      "date(?2, 'unixepoch', '-1 years')" +
      " AND f.file_type IN ('image','video','document') ORDER BY f.modified_at ASC");
  st.bind(1, static_cast<int64_t>(year)).bind(2, static_cast<int64_t>(now));
  const int64_t today = static_cast<int64_t>(now) / 86400 - (now < 0 && now % 86400 ? 1 : 0);
  std::vector<DustFileItem> out;
  try {
    while (st.step()) {
      if (!col_is(st, 1, SQLITE_TEXT) || !col_is(st, 2, SQLITE_TEXT) || !col_is(st, 4, SQLITE_TEXT) ||
          !col_is(st, 5, SQLITE_TEXT) || !col_is(st, 6, SQLITE_TEXT) || !col_is(st, 3, SQLITE_INTEGER))
        continue;
      DustFileItem d{st.int64(0), st.text(1), st.text(2), st.int64(3), st.text(4), st.text(5), st.text(6), 0};
      d.years_untouched = 0;
      std::string_view m = d.modified_at;
      if (m.size() >= 10 && (m.size() == 10 || (static_cast<unsigned char>(m[10]) & 0xC0) != 0x80)) {
        std::tm tm{};
        const std::string head(m.substr(0, 10));
        const char* end = strptime(head.c_str(), "%Y-%m-%d", &tm);
        if (end && *end == '\0') {
          const int64_t day = static_cast<int64_t>(timegm(&tm)) / 86400;
          d.years_untouched = std::round(static_cast<double>(today - day) / 365.0 * 10.0) / 10.0;
        }
      }
      out.push_back(std::move(d));
    }
  } catch (const DbError&) {
  }
  return out;
}

}  // namespace kolvanet
