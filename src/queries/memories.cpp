#include "queries/memories.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <optional>
#include <map>
#include <set>
#include <unordered_set>

#include "db/schema.h"

namespace kolvanet {

namespace {

constexpr int32_t kFallbackYear = 2026;

// A signed 32-bit decimal (optional sign, then digits only), or the fallback year.
int32_t read_year(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return kFallbackYear;
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int32_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return kFallbackYear;
  return v;
}

std::string format_tm(const std::tm& tm, const char* layout) {
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

// The local calendar date `days` away from now's date (calendar arithmetic, safe across DST).
std::tm local_day(std::time_t now, int days) {
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_mday += days;
  tm.tm_hour = 12;
  tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

std::string key_of(const char* column) { return taken_day_key(column); }

// One memory before its file list is read; kinds 1 and 3 read it only if the memory is kept.
struct Pending {
  MemoryItem item;
  std::string files_prefix;  // empty: the files are already in item.files
};

void set_sources(MemoryItem& m, const std::string& joined) {
  size_t start = 0;
  for (;;) {
    size_t comma = joined.find(',', start);
    m.sources.push_back(joined.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  m.source_count = static_cast<int64_t>(m.sources.size());
}

// The files whose capture time begins with the prefix: a range on the capture-time index narrows
// the rows, the LIKE decides. A prefix with ASCII letters (LIKE ignores their case) reads every row.
std::vector<MemoryFileItem> query_memory_files(Connection& c, const std::string& prefix) {
  std::vector<MemoryFileItem> out;
  try {
    const bool ranged = std::none_of(prefix.begin(), prefix.end(), [](char ch) {
      return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    }) && !prefix.empty();
    std::string upper = prefix;
    if (ranged) ++upper.back();
    auto st = c.prepare(ranged
                            ? "SELECT f.id, f.file_path, f.file_name, f.file_type, e.taken_at FROM exif_data e "
                              "INDEXED BY idx_exif_taken CROSS JOIN files f ON f.id = e.file_id WHERE e.taken_at >= ?2 "
                              "AND e.taken_at < ?3 AND e.taken_at LIKE ?1 ESCAPE '\\' AND f.file_type IN ('image','video')"
                            : "SELECT f.id, f.file_path, f.file_name, f.file_type, e.taken_at FROM files f JOIN exif_data e "
                              "ON f.id = e.file_id WHERE e.taken_at LIKE ?1 ESCAPE '\\' AND f.file_type IN ('image','video')");
    st.bind(1, escape_like(prefix) + "%");
    if (ranged) st.bind(2, prefix).bind(3, upper);
    while (st.step()) {
      if (sqlite3_column_type(st.raw(), 1) != SQLITE_TEXT) continue;
      out.push_back(MemoryFileItem{st.int64(0), st.text(1), st.text(2), st.text(3), st.opt_text(4)});
    }
  } catch (const DbError&) {
  }
  return out;
}

bool group_row_ok(const Statement& st) {
  auto type = [&](int col) { return sqlite3_column_type(st.raw(), col); };
  return type(0) == SQLITE_TEXT && type(1) == SQLITE_INTEGER && type(2) == SQLITE_TEXT && type(3) == SQLITE_TEXT;
}

// Kind 1: the same month and day.
void exact_day(Connection& c, std::time_t now, int32_t current_year, std::unordered_set<int32_t>& used,
               std::vector<Pending>& out) {
  std::tm today = local_day(now, 0);
  const std::string day = format_tm(today, "-%m-%d");
  const std::string key = key_of("e.taken_at");
  try {
    auto st = c.prepare(
        "SELECT e.taken_at, COUNT(*) as cnt, GROUP_CONCAT(DISTINCT f.source) as sources, MIN(f.file_path) as cover "
        "FROM exif_data e INDEXED BY idx_exif_taken_day CROSS JOIN files f ON f.id = e.file_id WHERE " +
        key + " IN (?1, '') AND e.taken_at LIKE ?2 AND f.file_type IN ('image','video') "
              "GROUP BY SUBSTR(e.taken_at, 1, 4) ORDER BY e.taken_at DESC LIMIT 5");
    st.bind_all(day, "%" + day + "%");
    while (st.step()) {
      if (!group_row_ok(st)) continue;
      const std::string taken = st.text(0);
      const int32_t year = taken.size() < 4 ? kFallbackYear : read_year(std::string_view(taken).substr(0, 4));
      const int32_t ago = current_year - year;
      if (ago <= 0) continue;
      used.insert(year);
      if (taken.size() < 10) continue;
      Pending p;
      p.item.title = taken.substr(0, 10);
      p.item.subtitle = std::to_string(ago) + "年前的今天";
      set_sources(p.item, st.text(2));
      p.item.file_count = st.int64(1);
      p.item.cover_file_path = st.text(3);
      p.item.years_ago = ago;
      p.files_prefix = p.item.title;
      out.push_back(std::move(p));
    }
  } catch (const DbError&) {
  }
}

// The photos and videos of one memory, gathered row by row.
struct Group {
  int64_t count = 0;
  std::vector<std::string> sources;  // distinct, in the order met
  std::string cover;                 // the smallest path
  std::vector<MemoryFileItem> files;

  void add(std::string source, std::string path, MemoryFileItem file, bool keep_file) {
    ++count;
    if (std::find(sources.begin(), sources.end(), source) == sources.end()) sources.push_back(std::move(source));
    if (count == 1 || path < cover) cover = path;
    if (keep_file) files.push_back(std::move(file));
  }
  void merge(Group&& o) {
    for (size_t i = 0; i < o.sources.size(); ++i)
      if (std::find(sources.begin(), sources.end(), o.sources[i]) == sources.end()) sources.push_back(o.sources[i]);
    if (count == 0 || (o.count > 0 && o.cover < cover)) cover = o.cover;
    count += o.count;
    std::move(o.files.begin(), o.files.end(), std::back_inserter(files));
  }
  std::string joined_sources() const {
    std::string joined;
    for (const auto& s : sources) joined += (joined.empty() ? "" : ",") + s;
    return joined;
  }
};

// The text just above every text that begins with `prefix` (its last byte raised by one).
std::string prefix_end(std::string prefix) {
  ++prefix.back();
  return prefix;
}

// Reads (taken_at, source, path, id, name, type) rows into groups chosen by `key_of_row`.
template <typename KeyOf, typename Map>
void gather(Statement& st, KeyOf key_of_row, Map& groups, bool keep_files) {
  while (st.step()) {
    if (sqlite3_column_type(st.raw(), 0) != SQLITE_TEXT || sqlite3_column_type(st.raw(), 1) != SQLITE_TEXT ||
        sqlite3_column_type(st.raw(), 2) != SQLITE_TEXT)
      continue;
    const std::string taken = st.text(0);
    auto key = key_of_row(taken);
    if (!key) continue;
    groups[*key].add(st.text(1), st.text(2),
                     MemoryFileItem{st.int64(3), st.text(2), st.text(4), st.text(5), taken}, keep_files);
  }
}

// The first and last years among capture times that begin with four digits; none when there are none.
std::optional<std::pair<int32_t, int32_t>> year_span(Connection& c) {
  auto lo = c.query_text(
      "SELECT taken_at FROM exif_data INDEXED BY idx_exif_taken WHERE taken_at >= '0000' AND taken_at < ':' "
      "ORDER BY taken_at LIMIT 1");
  auto hi = c.query_text(
      "SELECT taken_at FROM exif_data INDEXED BY idx_exif_taken WHERE taken_at >= '0000' AND taken_at < ':' "
      "ORDER BY taken_at DESC LIMIT 1");
  if (!lo || !hi || lo->size() < 4 || hi->size() < 4) return std::nullopt;
  return std::pair{read_year(lo->substr(0, 4)), read_year(hi->substr(0, 4))};
}

constexpr const char* kMemoryRowColumns =
    "SELECT e.taken_at, f.source, f.file_path, f.id, f.file_name, f.file_type FROM exif_data e ";

// Kind 2: the seven days before and after today's date, as a real date window in each earlier year
// (near the turn of the year the window spans two calendar years and belongs to the year of today's
// date). The years are read one window at a time, newest first, until five years with photos are
// found; rows whose capture time is not in the full layout are read once and placed by the same rule.
void week_around(Connection& c, std::time_t now, int32_t current_year, std::unordered_set<int32_t>& used,
                 std::vector<Pending>& out) {
  struct Day {
    std::string text;  // -MM-DD
    int delta;         // its calendar year minus the current year
  };
  std::vector<Day> days;
  for (int off = -7; off <= 7; ++off) {
    if (off == 0) continue;
    std::tm tm = local_day(now, off);
    days.push_back(Day{format_tm(tm, "-%m-%d"), tm.tm_year + 1900 - current_year});
  }
  const std::tm first = local_day(now, -7), last = local_day(now, 7);
  const int first_delta = first.tm_year + 1900 - current_year, last_delta = last.tm_year + 1900 - current_year;
  auto year_text = [](int32_t y) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d", y);
    return std::string(buf);
  };
  auto window_start = [&](int32_t y) { return year_text(y + first_delta) + format_tm(first, "-%m-%d"); };
  auto window_end = [&](int32_t y) { return year_text(y + last_delta) + format_tm(last, "-%m-%d"); };
  // The year whose window a capture time belongs to.
  auto anchor_of = [&](const std::string& taken) -> std::optional<int32_t> {
    int32_t anchor = taken.size() < 4 ? kFallbackYear : read_year(std::string_view(taken).substr(0, 4));
    if (taken.size() >= 10) {
      const std::string md = taken.substr(4, 6);
      for (const Day& d : days)
        if (d.text == md) anchor -= d.delta;
    }
    return anchor;
  };
  std::string likes;
  for (size_t i = 0; i < days.size(); ++i)
    likes += (i ? " OR " : "") + std::string("e.taken_at LIKE ?") + std::to_string(i + 1);
  auto bind_days = [&](Statement& st) {
    int i = 1;
    for (const Day& d : days) st.bind(i++, "%" + d.text + "%");
  };
  auto in_window = [&](const std::string& taken, int32_t y) {
    return taken >= window_start(y) && taken < prefix_end(window_end(y));
  };

  std::map<int32_t, Group, std::greater<>> odd;  // rows outside the windows of their years
  std::map<int32_t, Group, std::greater<>> groups;
  try {
    auto st = c.prepare(std::string(kMemoryRowColumns) + "INDEXED BY idx_exif_taken_day CROSS JOIN files f ON f.id = "
                        "e.file_id WHERE " + key_of("e.taken_at") + " = '' AND (" + likes +
                        ") AND f.file_type IN ('image','video')");
    bind_days(st);
    gather(st, [&](const std::string& t) -> std::optional<int32_t> {
      auto a = anchor_of(t);
      if (a && in_window(t, *a)) return std::nullopt;  // read with its window below
      return a;
    }, odd, true);
    auto window = c.prepare(std::string(kMemoryRowColumns) + "INDEXED BY idx_exif_taken CROSS JOIN files f ON f.id = "
                            "e.file_id WHERE e.taken_at >= ?15 AND e.taken_at < ?16 AND (" + likes +
                            ") AND f.file_type IN ('image','video')");
    auto span = year_span(c);
    int found = 0;
    if (span)
      for (int32_t y = span->second + 1; y >= span->first - 1 && found < 5; --y) {
        // Odd rows of later years come first, as in a newest-first grouping.
        while (!odd.empty() && odd.begin()->first > y && found < 5) {
          groups[odd.begin()->first].merge(std::move(odd.begin()->second));
          odd.erase(odd.begin());
          ++found;
        }
        if (found == 5) break;
        sqlite3_reset(window.raw());
        bind_days(window);
        window.bind(15, window_start(y)).bind(16, prefix_end(window_end(y)));
        Group g;
        std::map<int32_t, Group> one;
        gather(window, [&](const std::string& t) -> std::optional<int32_t> {
          auto a = anchor_of(t);
          return a && *a == y ? a : std::nullopt;
        }, one, true);
        if (auto it = odd.find(y); it != odd.end()) {
          one[y].merge(std::move(it->second));
          odd.erase(it);
        }
        if (!one.empty() && one.begin()->second.count > 0) {
          groups[y] = std::move(one.begin()->second);
          ++found;
        }
      }
    for (auto it = odd.begin(); it != odd.end() && found < 5; ++it, ++found) groups[it->first].merge(std::move(it->second));
  } catch (const DbError&) {
    return;
  }
  for (auto& [year, g] : groups) {
    const int32_t ago = current_year - year;
    if (ago <= 0 || !used.insert(year).second) continue;
    Pending p;
    p.item.title = window_start(year) + " ~ " + window_end(year);
    p.item.subtitle = std::to_string(ago) + "年前的这个时候";
    set_sources(p.item, g.joined_sources());
    p.item.file_count = g.count;
    p.item.cover_file_path = g.cover;
    p.item.years_ago = ago;
    p.item.files = std::move(g.files);
    out.push_back(std::move(p));
  }
}

// How many memories already have years_ago at most `ago`.
int nearer_than(const std::vector<Pending>& out, int32_t ago) {
  return static_cast<int>(std::count_if(out.begin(), out.end(), [&](const Pending& p) { return *p.item.years_ago <= ago; }));
}

// Kind 3: the current month. Rows in the full layout are read one year at a time, newest first, and
// only while a memory of that year could still be among the five nearest; other rows are read once.
void same_month(Connection& c, std::time_t now, std::unordered_set<int32_t>& used, std::vector<Pending>& out) {
  std::tm today = local_day(now, 0);
  const std::string mm = format_tm(today, "%m");
  const int32_t year = read_year(format_tm(today, "%Y"));
  const unsigned month = mm.empty() ? 8 : static_cast<unsigned>(std::stoul(mm));
  std::tm first{};
  first.tm_year = year - 1900;
  first.tm_mon = static_cast<int>(month) - 1;
  first.tm_mday = 1;
  first.tm_hour = 12;
  first.tm_isdst = -1;
  std::tm last = first;
  last.tm_mon += 1;
  last.tm_mday = 0;  // the day before the first of the next month
  std::mktime(&first);
  std::mktime(&last);
  const std::string first_text = format_tm(first, "%m-%d"), last_text = format_tm(last, "%m-%d");
  const std::string pattern = "%-" + mm + "-%";

  auto emit = [&](const std::string& yr, Group& g) {
    const int32_t row_year = read_year(yr);
    const int32_t ago = year - row_year;
    if (ago <= 0 || g.count == 0 || !used.insert(row_year).second) return;
    Pending p;
    p.item.title = yr + "-" + first_text + " ~ " + yr + "-" + last_text;
    p.item.subtitle = std::to_string(ago) + "年前的" + std::to_string(month) + "月";
    set_sources(p.item, g.joined_sources());
    p.item.file_count = g.count;
    p.item.cover_file_path = g.cover;
    p.item.years_ago = ago;
    p.files_prefix = yr + "-" + mm;
    out.push_back(std::move(p));
  };
  auto year_key = [](const std::string& t) -> std::optional<std::string> { return t.substr(0, 4); };
  try {
    // Rows that do not begin with four digits and "-MM": grouped by their first four characters.
    std::map<std::string, Group, std::greater<>> odd;
    auto st = c.prepare(std::string(kMemoryRowColumns) + "INDEXED BY idx_exif_taken_day CROSS JOIN files f ON f.id = "
                        "e.file_id WHERE " + key_of("e.taken_at") + " = '' AND e.taken_at LIKE ?1 AND NOT "
                        "(substr(e.taken_at,5,3) = ?2 AND substr(e.taken_at,1,4) GLOB '[0-9][0-9][0-9][0-9]') AND "
                        "f.file_type IN ('image','video')");
    st.bind_all(pattern, "-" + mm);
    gather(st, year_key, odd, false);
    auto by_year = c.prepare(std::string(kMemoryRowColumns) + "INDEXED BY idx_exif_taken CROSS JOIN files f ON "
                             "f.id = e.file_id WHERE e.taken_at >= ?2 AND e.taken_at < ?3 AND e.taken_at LIKE ?1 "
                             "AND f.file_type IN ('image','video')");
    auto span = year_span(c);
    if (span)
      for (int32_t y = std::min(span->second, year - 1); y >= std::max(span->first, 0); --y) {
        char yr[16];
        std::snprintf(yr, sizeof yr, "%04d", y);
        while (!odd.empty() && odd.begin()->first > yr) {
          emit(odd.begin()->first, odd.begin()->second);
          odd.erase(odd.begin());
        }
        if (nearer_than(out, year - y) >= 5) break;  // no older memory can be among the five
        if (used.count(y)) continue;
        const std::string prefix = std::string(yr) + "-" + mm;
        sqlite3_reset(by_year.raw());
        by_year.bind_all(pattern, prefix, prefix_end(prefix));
        std::map<std::string, Group> one;
        gather(by_year, year_key, one, false);
        Group g = one.empty() ? Group{} : std::move(one.begin()->second);
        if (auto it = odd.find(yr); it != odd.end()) {
          g.merge(std::move(it->second));
          odd.erase(it);
        }
        emit(yr, g);
      }
    for (auto& [yr, g] : odd) emit(yr, g);
  } catch (const DbError&) {
  }
}

}  // namespace

std::vector<MemoryItem> build_memories(Connection& c, std::time_t now) {
  std::tm today = local_day(now, 0);
  const int32_t current_year = read_year(format_tm(today, "%Y"));
  std::unordered_set<int32_t> used;
  std::vector<Pending> pending;
  exact_day(c, now, current_year, used, pending);
  week_around(c, now, current_year, used, pending);
  same_month(c, now, used, pending);
  std::stable_sort(pending.begin(), pending.end(),
                   [](const Pending& a, const Pending& b) { return *a.item.years_ago < *b.item.years_ago; });
  if (pending.size() > 5) pending.resize(5);
  std::vector<MemoryItem> out;
  for (auto& p : pending) {
    if (!p.files_prefix.empty()) p.item.files = query_memory_files(c, p.files_prefix);
    out.push_back(std::move(p.item));
  }
  return out;
}

}  // namespace kolvanet
