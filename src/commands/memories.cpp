/*
 * Collects pictures and videos taken around today's date in earlier years, at most five groups,
 * the most recent year first. Three searches run in a fixed order: the same day, the week around
 * it, then the same month. They share a set of years already used, so a year claimed by a narrower
 * search is skipped by the wider ones. Candidates are sorted and cut before the remaining file
 * lists are read, which spares queries for groups that are dropped. A database error in a search
 * leaves fewer memories or files and does not reach the caller.
 */
#include "commands/memories.h"

#include <algorithm>
#include <charconv>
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
  // from_chars accepts a leading minus but not a plus, so "+2020" must lose its sign to be read as
  // 2020.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int32_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // Text of digits only can still be too large for 32 bits, such as "99999999999"; from_chars
  // reports that and the fallback year is returned.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return kFallbackYear;
  return v;
}

// strftime returns 0 when the text does not fit the buffer, and the result is then an empty
// string.
std::string format_tm(const std::tm& tm, const char* layout) {
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

// The local calendar date `days` away from now's date (calendar arithmetic, safe across DST).
std::tm local_day(std::time_t now, int days) {
  std::tm tm{};
  localtime_r(&now, &tm);
  // The day may leave the month's range because mktime normalises it: 1 March minus 7 gives day
  // -6, which becomes 22 February in a common year.
  tm.tm_mday += days;
  // Noon keeps a clock change of an hour from moving the result to a neighbouring date; tm_isdst =
  // -1 lets mktime work out whether summer time applies.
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

// Splits the comma-joined sources: "a,b" gives two entries, and an empty text gives one empty
// entry, so source_count is at least 1.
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
  // The list is declared outside the try block, so a failure midway keeps the rows read so far.
  try {
    const bool ranged = std::none_of(prefix.begin(), prefix.end(), [](char ch) {
      return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    }) && !prefix.empty();
    std::string upper = prefix;
    // Raising the last character gives the exclusive upper bound: "2021-05" ends before "2021-06",
    // and "2019-12-09" before "2019-12-0:", since ':' follows '9' in ASCII. An empty prefix has no
    // last character, hence the check above.
    if (ranged) ++upper.back();
    // In SQLite, CROSS JOIN fixes the join order, so the index range on exif_data drives the
    // ranged query. Parameters 2 and 3 exist only in that variant and are bound only for it.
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

// The day and month statements share this column order: time or year, count, sources, cover. A
// NULL in one of these makes the caller skip the group.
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
    // With a single MIN in the query, SQLite takes the bare taken_at from the row that holds the
    // minimum, so the title's date and the cover come from the same file. Rows with an empty key
    // stay candidates and the LIKE decides them.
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
      // The title is the full date, such as 2020-05-09, so it also serves as the prefix that finds
      // that day's files.
      p.files_prefix = p.item.title;
      out.push_back(std::move(p));
    }
  } catch (const DbError&) {
  }
}

// Kind 2: the seven days before and after today's date, as a real date window in each earlier year
// (near the turn of the year the window spans two calendar years and belongs to the year of today's
// date).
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
    // With today at 2026-01-03, the offset -7 gives -12-27 with delta -1, because that day lies in
    // 2025.
    days.push_back(Day{format_tm(tm, "-%m-%d"), tm.tm_year + 1900 - current_year});
  }
  const std::tm first = local_day(now, -7), last = local_day(now, 7);
  const std::string key = key_of("e.taken_at");
  // The 14 days appear twice: parameters 1 to 14 fill the IN list and 15 to 28 the LIKE terms. The
  // two binding loops below must keep this order.
  std::string in_list, likes;
  for (size_t i = 0; i < days.size(); ++i) {
    in_list += "?" + std::to_string(i + 1) + ", ";
    likes += (i ? " OR " : "") + std::string("e.taken_at LIKE ?") + std::to_string(i + 1 + days.size());
  }
  struct Group {
    int64_t count = 0;
    std::vector<std::string> sources;
    std::string cover;
    std::vector<MemoryFileItem> files;
  };
  // Sorted with the latest year first, which the cut after five groups relies on.
  std::map<int32_t, Group, std::greater<>> groups;
  try {
    auto st = c.prepare(
        "SELECT e.taken_at, f.source, f.file_path, f.id, f.file_name, f.file_type FROM exif_data e "
        "INDEXED BY idx_exif_taken_day CROSS JOIN files f ON f.id = e.file_id WHERE " +
        key + " IN (" + in_list + "'') AND (" + likes + ") AND f.file_type IN ('image','video')");
    int i = 1;
    for (const Day& d : days) st.bind(i++, d.text);
    for (const Day& d : days) st.bind(i++, "%" + d.text + "%");
    while (st.step()) {
      const std::string taken = st.text(0);
      int32_t anchor = taken.size() < 4 ? kFallbackYear : read_year(std::string_view(taken).substr(0, 4));
      if (taken.size() >= 10) {
        // Characters 4 to 9 have the form -MM-DD, like Day::text. Following the example of
        // 2026-01-03, a file from 2022-12-27 gets 2022 - (-1) = 2023 and joins the window around
        // 2023-01-03.
        const std::string md = taken.substr(4, 6);
        for (const Day& d : days)
          if (d.text == md) anchor -= d.delta;
      }
      Group& g = groups[anchor];
      ++g.count;
      const std::string source = st.text(1), path = st.text(2);
      if (std::find(g.sources.begin(), g.sources.end(), source) == g.sources.end()) g.sources.push_back(source);
      // The smallest path becomes the cover, as MIN(f.file_path) does in the other two searches;
      // the first file has nothing to be compared with.
      if (g.files.empty() || path < g.cover) g.cover = path;
      g.files.push_back(MemoryFileItem{st.int64(3), path, st.text(4), st.text(5), taken});
    }
  } catch (const DbError&) {
    // Groups may be half filled at this point, so they are all dropped; memories added by the day
    // search stay.
    return;
  }
  int taken_groups = 0;
  for (auto& [year, g] : groups) {
    if (taken_groups++ == 5) break;  // the five latest years, like the day statement's limit
    const int32_t ago = current_year - year;
    // The age is tested first, so the current year is not entered in the set. A failed insert
    // means the day search already claimed this year.
    if (ago <= 0 || !used.insert(year).second) continue;
    auto date_in = [&](const std::tm& tm) {
      char buf[32];
      // The same year shift is applied in reverse: for 2023 in the example the title runs from
      // 2022-12-27 to 2023-01-10.
      std::snprintf(buf, sizeof buf, "%04d", year + (tm.tm_year + 1900 - current_year));
      return std::string(buf) + format_tm(tm, "-%m-%d");
    };
    Pending p;
    p.item.title = date_in(first) + " ~ " + date_in(last);
    p.item.subtitle = std::to_string(ago) + "年前的这个时候";
    std::string joined;
    for (const auto& s : g.sources) joined += (joined.empty() ? "" : ",") + s;
    set_sources(p.item, joined);
    p.item.file_count = g.count;
    p.item.cover_file_path = g.cover;
    p.item.years_ago = ago;
    // The files are already known here, so files_prefix stays empty and build_memories does not
    // query them again.
    p.item.files = std::move(g.files);
    out.push_back(std::move(p));
  }
}

// Kind 3: the current month.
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
  const std::string key = key_of("e.taken_at");
  // '.' directly follows '-' in ASCII, so the range from "-05-" up to but excluding "-05." covers
  // the keys that begin with "-05-".
  const std::string low = "-" + mm + "-", high = "-" + mm + ".";
  try {
    auto st = c.prepare(
        "SELECT SUBSTR(e.taken_at, 1, 4) as yr, COUNT(*) as cnt, GROUP_CONCAT(DISTINCT f.source) as sources, "
        "MIN(f.file_path) as cover FROM exif_data e INDEXED BY idx_exif_taken_day CROSS JOIN files f "
        "ON f.id = e.file_id WHERE (" +
        key + " = '' OR (" + key + " >= ?2 AND " + key +
        " < ?3)) AND f.file_type IN ('image','video') AND e.taken_at LIKE ?1 GROUP BY yr ORDER BY yr DESC");
    st.bind_all("%-" + mm + "-%", low, high);
    while (st.step()) {
      if (!group_row_ok(st)) continue;
      const std::string yr = st.text(0);
      const int32_t row_year = read_year(yr);
      const int32_t ago = year - row_year;
      if (ago <= 0 || !used.insert(row_year).second) continue;
      Pending p;
      p.item.title = yr + "-" + first_text + " ~ " + yr + "-" + last_text;
      p.item.subtitle = std::to_string(ago) + "年前的" + std::to_string(month) + "月";
      set_sources(p.item, st.text(2));
      p.item.file_count = st.int64(1);
      p.item.cover_file_path = st.text(3);
      p.item.years_ago = ago;
      p.files_prefix = yr + "-" + mm;
      out.push_back(std::move(p));
    }
  } catch (const DbError&) {
  }
}

}  // namespace

std::vector<MemoryItem> build_memories(Connection& c, std::time_t now) {
  std::tm today = local_day(now, 0);
  const int32_t current_year = read_year(format_tm(today, "%Y"));
  std::unordered_set<int32_t> used;
  std::vector<Pending> pending;
  // The order of these three calls decides which kind wins a year, because each one adds to the
  // set that the next one checks.
  exact_day(c, now, current_year, used, pending);
  week_around(c, now, current_year, used, pending);
  same_month(c, now, used, pending);
  // Each search sets years_ago before adding an entry, so it can be dereferenced here. The stable
  // sort keeps the order of the searches among equal ages.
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
