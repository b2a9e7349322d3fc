#include "report/report.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <tuple>

#include "base/parallel.h"
#include "base/vocabulary.h"
#include "db/size_sums.h"

namespace kolvanet {

namespace {

bool col_is(const Statement& st, int col, int type) { return sqlite3_column_type(st.raw(), col) == type; }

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

double percent(double part, double whole) { return whole > 0 ? part / whole * 100.0 : 0.0; }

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

namespace {

struct SourceSums {
  std::vector<std::tuple<std::string, int64_t, uint64_t>> rows;  // name, count, bytes (readable rows)
  uint64_t total_bytes = 0;                                      // over every group, unreadable ones too
};

// Files and bytes per source in one pass over the covering (source, source_type, file_size) index,
// summed without overflow whatever sizes the catalogue holds.
SourceSums source_sums(Connection& c) {
  SourceSums out;
  auto st = c.prepare(std::string("SELECT source, COUNT(*), ") + kSizeSumColumns +
                      " FROM files INDEXED BY idx_files_source_size GROUP BY source");
  unsigned __int128 total = 0;
  try {
    while (st.step()) {
      const unsigned __int128 bytes = size_sum_at(st, 2);
      total += bytes;
      if (!col_is(st, 0, SQLITE_TEXT) || !col_is(st, 1, SQLITE_INTEGER)) continue;
      out.rows.emplace_back(st.text(0), st.int64(1), capped_size(bytes));
    }
  } catch (const DbError&) {
  }
  out.total_bytes = capped_size(total);
  return out;
}

// The first `n` characters of a UTF-8 text, as SUBSTR(text, 1, n) takes them.
std::string_view first_chars(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t chars = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == n) break;
  return text.substr(0, i);
}

// Everything the report takes from modification times and classes, in one pass over the covering
// (modified_at, file_type) index in its order (NULL times first): the three class counts, the
// earliest and latest time, files per year and untouched files per year.
void time_and_class_pass(Connection& c, std::time_t now, AssetReport& r, int64_t counts[3],
                         std::optional<std::string>& lo, std::optional<std::string>& hi) {
  const std::optional<std::string> cut = c.query_text(std::string("SELECT ") + kDustCut, static_cast<int64_t>(now));
  auto st = c.prepare("SELECT modified_at, file_type FROM files INDEXED BY idx_files_modified_type");
  // The year of a time, as the database casts its first four characters. Rows come in time order,
  // so the year of a text is worked out once for each run of rows sharing their first four characters.
  auto cast_year = c.prepare("SELECT CAST(SUBSTR(?1,1,4) AS INTEGER)");
  auto year_of_value = [&](bool text, std::string_view value) {
    if (text) cast_year.bind(1, value);
    else cast_year.bind_blob(1, value.data(), value.size());
    const int64_t year = cast_year.step() ? cast_year.int64(0) : 0;
    sqlite3_reset(cast_year.raw());
    return year;
  };
  std::map<int64_t, YearTrendItem> years;
  std::map<std::string, std::pair<int64_t, int64_t>, std::greater<>> dust;  // SUBSTR text -> (year, count)
  std::string last_text, head;  // head: the first four characters of the run of texts being read
  int64_t head_year = 0;
  YearTrendItem* head_item = nullptr;
  std::pair<int64_t, int64_t>* head_dust = nullptr;
  try {
    while (st.step()) {
      const std::string_view type = col_is(st, 1, SQLITE_TEXT) ? st.text_view(1) : std::string_view();
      const int cls = type == "image" ? 0 : type == "video" ? 1 : type == "document" ? 2 : -1;
      if (cls >= 0) ++counts[cls];
      if (st.is_null(0)) continue;
      const bool time_is_text = col_is(st, 0, SQLITE_TEXT);  // read before any conversion of the value
      last_text.assign(st.text_view(0));
      if (!lo) lo = last_text;
      YearTrendItem* y;
      if (!time_is_text) {
        head_item = nullptr;
        head.clear();
        y = &years[year_of_value(false, last_text)];
      } else {
        const std::string_view h = first_chars(last_text, 4);
        if (!head_item || h != head) {
          head.assign(h);
          head_year = year_of_value(true, head);
          head_item = &years[head_year];
          head_dust = nullptr;
        }
        y = head_item;
      }
      if (cls == 0) ++y->photos;
      else if (cls == 1) ++y->videos;
      else if (cls == 2) ++y->documents;
      // modified_at < the cut, compared as SQLite compares texts (a blob is never below a text)
      if (cls >= 0 && cut && time_is_text && std::string_view(last_text) < std::string_view(*cut)) {
        if (!head_dust) {
          auto it = dust.find(head);
          if (it == dust.end()) it = dust.emplace(head, std::pair<int64_t, int64_t>{head_year, 0}).first;
          head_dust = &it->second;
        }
        ++head_dust->second;
      }
    }
  } catch (const DbError&) {
  }
  if (lo) hi = last_text;
  for (auto& [yr, y] : years) {
    if (yr < std::numeric_limits<int32_t>::min() || yr > std::numeric_limits<int32_t>::max()) continue;
    y.year = static_cast<int32_t>(yr);
    r.yearly_trend.push_back(y);
  }
  for (const auto& [text, g] : dust) {
    if (g.first < std::numeric_limits<int32_t>::min() || g.first > std::numeric_limits<int32_t>::max()) continue;
    const auto year = static_cast<int32_t>(g.first);
    r.dust_years.push_back(DustYearItem{year, g.second, std::to_string(year) + " 年"});
  }
}

}  // namespace

// The report reads each covering index once: the sources on `helper` (a second reading connection)
// beside everything from times and classes on `c`, then the ten largest files and the reclaimable
// space, which read few entries.
AssetReport build_report(Connection& c, std::time_t now, Connection* helper) {
  AssetReport r;
  r.total_files = c.try_query_int64_or(0, "SELECT COUNT(*) FROM files");
  SourceSums sums;
  int64_t counts[3] = {0, 0, 0};
  std::optional<std::string> lo, hi;
  std::exception_ptr failed;
  parallel_for(helper ? 2 : 1, 2, [&](size_t part, unsigned) {
    if (part == 1 || !helper) {
      try {
        sums = source_sums(helper ? *helper : c);
      } catch (...) {
        failed = std::current_exception();  // a statement that cannot be prepared fails the report
      }
    }
    if (part == 0) time_and_class_pass(c, now, r, counts, lo, hi);
  });
  if (failed) std::rethrow_exception(failed);
  r.total_size_bytes = sums.total_bytes;
  for (const auto& [name, n, bytes] : sums.rows)
    r.sources.push_back(ReportSourceItem{name, n, static_cast<double>(bytes) / 1073741824.0,
                                         percent(static_cast<double>(bytes), static_cast<double>(r.total_size_bytes))});
  int64_t classified = 0;
  const char* const labels[] = {"🖼️ 照片", "🎬 视频", "📄 文档"};
  for (int k = 0; k < 3; ++k) {
    classified += counts[k];
    r.top_types.push_back(ReportTypeItem{labels[k], counts[k], percent(counts[k], r.total_files)});
  }
  r.top_types.push_back(ReportTypeItem{"📦 其他", r.total_files - classified, percent(r.total_files - classified, r.total_files)});
  r.time_span = lo && hi ? std::to_string(year_of(*lo)) + " \u2014 " + std::to_string(year_of(*hi)) : "未知";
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
