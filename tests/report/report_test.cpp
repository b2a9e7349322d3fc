// The asset report's figures against the sqlite3 tool's plain statements over the same catalogue,
// on rows with odd stored values (no time, times that are not dates, blobs, multi-byte text).
#include "report/report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>

#include "db/database.h"
#include "media_fixtures.h"
#include "test_util.h"

namespace kolvanet {
namespace {

// Runs the sqlite3 tool on the catalogue; one output line per row, columns split at '|'.
std::vector<std::vector<std::string>> sqlite_tool(const std::filesystem::path& db, const std::string& sql) {
  // Folding stderr into stdout keeps a failed statement visible: the tool's error text comes back
  // as a row and upsets the comparison, instead of the result just being empty.
  FILE* p = ::popen(("sqlite3 -batch " + test::quoted(db) + " " + test::quoted(sql) + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  // A null pipe ends the loop at once, so a failed start gives no output and therefore no rows.
  for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (p) ::pclose(p);
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cols;
    std::istringstream parts(line);
    for (std::string col; std::getline(parts, col, '|');) cols.push_back(col);
    // getline reports no field after a final separator, and the tool prints NULL as nothing. The
    // line "2019|" would split to one column; this adds the empty second one so that column
    // indexes stay right. A wholly empty line still gives a row with no columns.
    if (!line.empty() && line.back() == '|') cols.emplace_back();
    rows.push_back(cols);
  }
  return rows;
}

// Runs a statement that must give one number. The row count check is not fatal, so the fallback of
// -1 keeps a missing row from being indexed.
int64_t tool_int(const std::filesystem::path& db, const std::string& sql) {
  auto rows = sqlite_tool(db, sql);
  EXPECT_EQ(rows.size(), 1u) << sql;
  return rows.empty() || rows[0].empty() ? -1 : std::stoll(rows[0][0]);
}

// A few thousand rows: every class, three sources, times across thirty years, none, and odd ones.
void fill(Database& db) {
  // The fixed seed repeats the random sequence, so a mismatch can be reproduced with the same
  // build.
  std::mt19937 rng(11);
  // Under SQLite's default comparison 'Image' differs from 'image', so such rows belong to none of
  // the three counted classes.
  const char* types[] = {"image", "video", "document", "audio", "software", "other", "Image"};
  const char* sources[] = {"D盘", "iPhone 15", "Google Drive"};
  // The last two straddle the one-year cutoff of 2025-01-03 used below: that date itself is not
  // before it, while "2025-01-02 23:59:59" is. The others give years such as 0 for "abc", 201 for
  // "+201" and -5 for "-005" when their first four characters are cast.
  const char* odd_times[] = {"", "abc", "二〇一九年", "+201-01-01", "-005-01-01", "19", "2025-12-31 23:59:59",
                             "2025-01-03", "2025-01-02 23:59:59"};
  auto w = db.write_lock();
  in_transaction(*w, [&] {
    for (int i = 0; i < 4000; ++i) {
      auto ins = w->prepare(
          "INSERT INTO files (file_path, file_name, file_size, file_type, source, modified_at) VALUES (?1,?2,?3,?4,?5,?6)");
      const std::string name = "f" + std::to_string(i) + ".bin";
      // Sizes reach past the signed 32-bit range, so both single values and sums need 64 bits.
      ins.bind(1, "/d/" + name).bind(2, name).bind(3, static_cast<int64_t>(rng() % 5'000'000'000ULL));
      if (i % 97 == 0) ins.bind_blob(4, "image", 5);  // a blob never equals the text 'image'
      else ins.bind(4, types[rng() % 7]);
      ins.bind(5, sources[rng() % 3]);
      // Of the twenty picks, one gives no time, one an odd text, one a blob, and the other
      // seventeen a regular time.
      const unsigned pick = rng() % 20;
      if (pick == 0) ins.bind(6, nullptr);
      else if (pick == 1) ins.bind(6, odd_times[rng() % 9]);
      else if (pick == 2) ins.bind_blob(6, "2031-01-01", 10);  // above every text
      else {
        char t[32];
        // Years run from 1996 to 2026, and days stop at 28 so that the date exists in every month.
        std::snprintf(t, sizeof t, "%04u-%02u-%02u %02u:00:00", unsigned(1996 + rng() % 31), unsigned(1 + rng() % 12),
                      unsigned(1 + rng() % 28), unsigned(rng() % 24));
        ins.bind(6, t);
      }
      ins.run();
    }
  });
}

TEST(Report, FiguresEqualTheToolsCountsWithAndWithoutASecondConnection) {
  test::TempDir dir;
  auto db = Database::open(dir.path());
  fill(*db);
  const auto file = dir.path() / "kolvanet.db";
  const std::time_t now = 1767434400;  // 2026-01-03 10:00 UTC
  // SQLite derives the cutoff from the same instant the report is given: 2026-01-03 less one year
  // is 2025-01-03, with the time of day dropped.
  const std::string cut = "date(" + std::to_string(now) + ", 'unixepoch', '-1 years')";

  const int64_t total = tool_int(file, "SELECT COUNT(*) FROM files");
  const int64_t bytes = tool_int(file, "SELECT SUM(file_size) FROM files");
  // The order matters because the report's entries are compared with these rows by index.
  const auto sources = sqlite_tool(file, "SELECT source, COUNT(*), SUM(file_size) FROM files GROUP BY source ORDER BY source");
  const auto classes = sqlite_tool(
      file, "SELECT SUM(file_type = 'image'), SUM(file_type = 'video'), SUM(file_type = 'document') FROM files");
  // Grouping by the cast number merges different texts: "", "abc" and the Chinese year all land in
  // year 0. Rows without a time are left out.
  const auto years = sqlite_tool(
      file, "SELECT CAST(SUBSTR(modified_at,1,4) AS INTEGER) y, SUM(file_type = 'image'), SUM(file_type = 'video'), "
            "SUM(file_type = 'document') FROM files WHERE modified_at IS NOT NULL GROUP BY y ORDER BY y");
  // The cutoff is a text comparison. "", "19", "+201-01-01" and "-005-01-01" sort before it and
  // count as old, while "abc" and the blob sort after it and do not. Groups here follow the
  // four-character text, not the number.
  const auto dust = sqlite_tool(
      file, "SELECT CAST(SUBSTR(modified_at,1,4) AS INTEGER), COUNT(*) FROM files WHERE modified_at < " + cut +
                " AND file_type IN ('image','video','document') GROUP BY SUBSTR(modified_at,1,4) "
                "ORDER BY SUBSTR(modified_at,1,4) DESC");
  const auto span = sqlite_tool(file, "SELECT CAST(SUBSTR(MIN(modified_at),1,4) AS INTEGER), "
                                      "CAST(SUBSTR(MAX(modified_at),1,4) AS INTEGER) FROM files");
  ASSERT_EQ(classes.size(), 1u);
  ASSERT_EQ(span.size(), 1u);
  // Guards against a nearly empty result, which would let the loop over dust years pass while
  // proving little.
  ASSERT_GT(dust.size(), 20u);

  // Both passes are held to the same figures, so splitting the work over two connections must not
  // change the report.
  for (bool second : {false, true}) {
    SCOPED_TRACE(second ? "with a second connection" : "one connection");
    auto c = db->pooled_conn();
    auto helper = second ? db->try_pooled_conn() : std::nullopt;
    // Without this stop, a pool that had no second connection to give would let the second pass
    // repeat the first unnoticed.
    ASSERT_EQ(second, helper.has_value());
    // The two stars unwrap the optional and then the pooled handle; a null pointer asks for the
    // report on one connection.
    const AssetReport r = build_report(*c, now, helper ? &**helper : nullptr);

    EXPECT_EQ(r.total_files, total);
    EXPECT_EQ(r.total_size_bytes, bytes);
    ASSERT_EQ(r.sources.size(), sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
      EXPECT_EQ(r.sources[i].name, sources[i][0]);
      EXPECT_EQ(r.sources[i].count, std::stoll(sources[i][1]));
      // The report's gigabyte is 2^30 bytes.
      EXPECT_DOUBLE_EQ(r.sources[i].size_gb, std::stod(sources[i][2]) / 1073741824.0);
    }
    ASSERT_EQ(r.top_types.size(), 4u);
    int64_t classified = 0;
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(r.top_types[k].count, std::stoll(classes[0][k]));
      classified += r.top_types[k].count;
    }
    // The fourth entry is the remainder: audio, software, 'other', 'Image' and the blob types all
    // fall into it.
    EXPECT_EQ(r.top_types[3].count, total - classified);
    EXPECT_EQ(r.time_span, span[0][0] + " \u2014 " + span[0][1]);
    ASSERT_EQ(r.yearly_trend.size(), years.size());
    for (size_t i = 0; i < years.size(); ++i) {
      EXPECT_EQ(r.yearly_trend[i].year, std::stoll(years[i][0]));
      EXPECT_EQ(r.yearly_trend[i].photos, std::stoll(years[i][1]));
      EXPECT_EQ(r.yearly_trend[i].videos, std::stoll(years[i][2]));
      EXPECT_EQ(r.yearly_trend[i].documents, std::stoll(years[i][3]));
    }
    ASSERT_EQ(r.dust_years.size(), dust.size());
    for (size_t i = 0; i < dust.size(); ++i) {
      EXPECT_EQ(r.dust_years[i].year, std::stoll(dust[i][0]));
      EXPECT_EQ(r.dust_years[i].count, std::stoll(dust[i][1]));
    }
  }
}

}  // namespace
}  // namespace kolvanet
