// The memories, read year by year, equal those of reading every matching row at once (the
// straightforward statements, with the week as a real date window), over many days of the year
// and a catalogue with capture times in and out of the usual layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <unordered_set>

#include "queries/memories.h"
#include "commands/query_fixture.h"

namespace kolvanet {
namespace {

std::string fmt(const std::tm& tm, const char* layout) {
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, layout, &tm));
}

// Works in UTC, at noon. timegm brings a day outside the month back into range: 1 January with -7
// gives mday -6, which becomes 25 December, and the year goes back with it.
std::tm day_of(std::time_t now, int days) {
  std::tm tm{};
  gmtime_r(&now, &tm);
  tm.tm_mday += days;
  tm.tm_hour = 12;
  std::time_t t = timegm(&tm);
  gmtime_r(&t, &tm);
  return tm;
}

// Text that is not a whole number counts as 2026: "x200", cut from "x2005-03-04", gives 2026.
// Callers pass at most four characters, so stoi cannot overflow.
int32_t year_of(const std::string& t) {
  std::string_view v = t;
  if (v.empty()) return 2026;
  std::string_view digits = v;
  if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 2026;
  return std::stoi(std::string(v));
}

struct Row {
  std::string taken, source, path;
  int64_t id;
};

// Every image and video with a capture time, read at once.
std::vector<Row> all_rows(Connection& c) {
  std::vector<Row> rows;
  auto st = c.prepare_once(
      "SELECT e.taken_at, f.source, f.file_path, f.id FROM files f JOIN exif_data e ON e.file_id = f.id WHERE "
      "f.file_type IN ('image','video') AND e.taken_at IS NOT NULL");
  while (st.step()) rows.push_back(Row{st.text(0), st.text(1), st.text(2), st.int64(3)});
  return rows;
}

struct Agg {
  int64_t count = 0;
  std::set<std::string> sources;
  std::string cover;
  std::set<int64_t> ids;
  void add(const Row& r) {
    // The cover is the smallest path as text; the first row must set it outright, as no path is
    // less than the empty start value.
    if (count++ == 0 || r.path < cover) cover = r.path;
    sources.insert(r.source);
    ids.insert(r.id);
  }
};

// (title, subtitle, count, sorted sources, cover, years_ago, sorted file ids) of each memory.
using Summary = std::vector<std::tuple<std::string, std::string, int64_t, std::set<std::string>, std::string, int32_t,
                                       std::set<int64_t>>>;

// Sources and ids become sets, so their order is not compared, while the order of the memories is.
// Each memory must have a cover and years_ago, as both are dereferenced.
Summary summarise(const std::vector<MemoryItem>& items) {
  Summary s;
  for (const auto& m : items) {
    std::set<int64_t> ids;
    for (const auto& f : m.files) ids.insert(f.id);
    s.emplace_back(m.title, m.subtitle, m.file_count, std::set<std::string>(m.sources.begin(), m.sources.end()),
                   *m.cover_file_path, *m.years_ago, ids);
  }
  return s;
}

// Works out the expected memories from all rows: day first, then week, then month. The set used
// holds the years already taken, so a year with a day memory gets no week or month. The result is
// sorted by age and cut to five.
Summary reference(const std::vector<Row>& rows, std::time_t now) {
  const std::tm today = day_of(now, 0);
  const int32_t cur = today.tm_year + 1900;
  std::unordered_set<int32_t> used;
  struct Mem {
    int32_t ago;
    std::tuple<std::string, std::string, int64_t, std::set<std::string>, std::string, int32_t, std::set<int64_t>> t;
  };
  std::vector<Mem> out;
  auto make = [&](const std::string& title, const std::string& sub, const Agg& a, int32_t ago,
                  const std::set<int64_t>& ids) {
    out.push_back(Mem{ago, {title, sub, a.count, a.sources, a.cover, ago, ids}});
  };
  // The exact day: groups by the first four characters, the five of the latest capture times.
  const std::string day = fmt(today, "-%m-%d");
  std::map<std::string, std::pair<Agg, std::string>> day_groups;
  for (const auto& r : rows)
    if (r.taken.find(day) != std::string::npos) {
      auto& g = day_groups[r.taken.substr(0, 4)];
      g.first.add(r);
      g.second = std::max(g.second, r.taken);
    }
  std::vector<std::pair<Agg, std::string>> ordered;
  for (auto& [k, g] : day_groups) ordered.push_back(g);
  std::sort(ordered.begin(), ordered.end(), [](auto& a, auto& b) { return a.second > b.second; });
  // The cut comes before the year test, so groups from this year or later use up places. Groups
  // with a stray prefix do too: "x2005" sorts above "2025".
  if (ordered.size() > 5) ordered.resize(5);
  for (auto& [a, taken] : ordered) {
    const int32_t y = taken.size() < 4 ? 2026 : year_of(taken.substr(0, 4));
    if (cur - y <= 0) continue;
    // Claims the year against the week and month below. The result is not looked at: "x199" and
    // "x200" both read as 2026 and can each give a memory.
    used.insert(y);
    if (taken.size() < 10) continue;
    std::set<int64_t> ids;
    for (const auto& r : rows)
      if (r.taken.rfind(taken.substr(0, 10), 0) == 0) ids.insert(r.id);
    make(taken.substr(0, 10), std::to_string(cur - y) + "年前的今天", a, cur - y, ids);
  }
  // The week as real date windows.
  std::vector<std::pair<std::string, int>> days;
  // Day 0 is left out, having its own memories. The number kept is the day's year against the
  // current one: -1, 0 or 1.
  for (int off = -7; off <= 7; ++off)
    if (off) days.emplace_back(fmt(day_of(now, off), "-%m-%d"), day_of(now, off).tm_year + 1900 - cur);
  std::map<int32_t, Agg, std::greater<>> week;
  for (const auto& r : rows) {
    bool hit = false;
    for (auto& d : days) hit = hit || r.taken.find(d.first) != std::string::npos;
    if (!hit) continue;
    int32_t anchor = r.taken.size() < 4 ? 2026 : year_of(r.taken.substr(0, 4));
    // A window over New Year joins two calendar years under one anchor. With now at 2027-01-01,
    // day -2 is 12-30 with shift -1, so 2020-12-30 goes to 2021, beside 2021-01-02.
    if (r.taken.size() >= 10)
      for (auto& d : days)
        if (d.first == r.taken.substr(4, 6)) anchor -= d.second;
    week[anchor].add(r);
  }
  const std::tm first = day_of(now, -7), last = day_of(now, 7);
  int n = 0;
  for (auto& [y, a] : week) {
    // Counts skipped years too: in 2026, groups for 2029 to 2026 use four of the five places and
    // leave one for 2025.
    if (n++ == 5) break;
    if (cur - y <= 0 || !used.insert(y).second) continue;
    char s[16], e[16];
    // Each end of the window gets its own year: anchor 2021 seen from 2027-01-01 gives 2020-12-25
    // ~ 2021-01-08.
    std::snprintf(s, sizeof s, "%04d", y + first.tm_year + 1900 - cur);
    std::snprintf(e, sizeof e, "%04d", y + last.tm_year + 1900 - cur);
    make(std::string(s) + fmt(first, "-%m-%d") + " ~ " + e + fmt(last, "-%m-%d"),
         std::to_string(cur - y) + "年前的这个时候", a, cur - y, a.ids);
  }
  // The month.
  const std::string mm = fmt(today, "%m");
  std::map<std::string, Agg, std::greater<>> month;
  for (const auto& r : rows)
    if (r.taken.find("-" + mm + "-") != std::string::npos) month[r.taken.substr(0, 4)].add(r);
  std::tm lastday = today;
  lastday.tm_mon += 1;
  // Day 0 of the next month is the last day of this one; timegm also carries December over into
  // January.
  lastday.tm_mday = 0;
  std::time_t lt = timegm(&lastday);
  gmtime_r(&lt, &lastday);
  for (auto& [yr, a] : month) {
    const int32_t y = year_of(yr);
    if (cur - y <= 0 || !used.insert(y).second) continue;
    std::set<int64_t> ids;
    for (const auto& r : rows)
      if (r.taken.rfind(yr + "-" + mm, 0) == 0) ids.insert(r.id);
    make(yr + "-" + mm + "-01 ~ " + yr + "-" + fmt(lastday, "%m-%d"),
         std::to_string(cur - y) + "年前的" + std::to_string(std::stoi(mm)) + "月", a, cur - y, ids);
  }
  // Equal ages can come from day groups alone, since used keeps the others apart; stable_sort
  // leaves those latest first.
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.ago < b.ago; });
  if (out.size() > 5) out.resize(5);
  Summary s;
  for (auto& m : out) s.push_back(m.t);
  return s;
}

TEST(Memories, YearByYearEqualsReadingEverything) {
  test::QueryFixture fx;
  {
    auto w = fx.db().write_lock();
    std::mt19937 rng(11);
    in_transaction(*w, [&] {
      for (int i = 0; i < 1500; ++i) {
        char t[40];
        // 1998 to 2029, so some captures lie later than each now tried below.
        const int y = 1998 + static_cast<int>(rng() % 32);
        std::snprintf(t, sizeof t, "%04d-%02d-%02d %02d:%02d:%02d", y, 1 + static_cast<int>(rng() % 12),
                      1 + static_cast<int>(rng() % 28), static_cast<int>(rng() % 24), 0, 0);
        std::string taken = t;
        switch (rng() % 12) {
          case 0: taken = taken.substr(0, 10); break;               // date only
          case 1: taken[10] = 'T'; break;                           // another separator
          case 2: taken = "x" + taken; break;                       // a stray prefix
          // With the first hyphen gone, "2005:03-04" matches no day, week or month search.
          case 3: taken = taken.substr(0, 4) + ":" + taken.substr(5); break;
          default: break;
        }
        w->execute(
            "INSERT INTO files (file_path, file_name, file_size, file_type, source) VALUES (?1, ?2, 1, ?3, ?4)",
            "/m/" + std::to_string(i) + ".jpg", std::to_string(i) + ".jpg", std::string(rng() % 5 ? "image" : "video"),
            std::string(rng() % 2 ? "C盘" : "E盘"));
        w->execute("INSERT INTO exif_data (file_id, taken_at) VALUES (?1, ?2)", w->last_insert_rowid(), taken);
      }
    });
  }
  auto c = fx.db().conn();
  const auto rows = all_rows(*c);
  std::map<std::string, int> kinds;
  for (int day = 0; day < 366; day += 3) {
    const std::time_t now = test::utc(2026, 1, 1, 10) + day * 86400;
    SCOPED_TRACE(fmt(day_of(now, 0), "%Y-%m-%d"));
    const Summary got = summarise(build_memories(*c, now));
    EXPECT_EQ(got, reference(rows, now));
    for (const auto& m : got) {
      const std::string& sub = std::get<1>(m);
      ++kinds[sub.find("今天") != std::string::npos ? "day" : sub.find("时候") != std::string::npos ? "week" : "month"];
    }
  }
  // Equal lists could both be empty; these counts show that each kind really was compared.
  EXPECT_GT(kinds["day"], 20);
  EXPECT_GT(kinds["week"], 20);
  EXPECT_GT(kinds["month"], 20);
  // A leap day, and windows that cross the year's end. In 2027 the fallback year 2026 counts as
  // past, so rows with unreadable years can appear.
  for (std::time_t now : {test::utc(2024, 2, 29, 10), test::utc(2026, 12, 31, 10), test::utc(2027, 1, 1, 10)}) {
    SCOPED_TRACE(fmt(day_of(now, 0), "%Y-%m-%d"));
    EXPECT_EQ(summarise(build_memories(*c, now)), reference(rows, now));
  }
}

}  // namespace
}  // namespace kolvanet
