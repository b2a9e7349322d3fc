// Every statement that the catalogue queries (src/queries) run is recorded while the commands run over a
// generated catalogue; EXPLAIN QUERY PLAN must show no walk over the rows of `files` or
// `exif_data` (whose rows may carry 2 KB embeddings) other than through a covering index.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "commands/query_fixture.h"
#include "db/name_index.h"

namespace kolvanet {
namespace {

int record_statement(unsigned, void* ctx, void*, void* x) {
  auto* sink = static_cast<std::pair<std::mutex, std::set<std::string>>*>(ctx);
  std::lock_guard lock(sink->first);
  sink->second.insert(static_cast<const char*>(x));
  return 0;
}

TEST(QueryPlans, NoStatementWalksTheTableRows) {
  test::QueryFixture fx;
  {
    // More rows, so that the scans split into parts as on a large catalogue.
    auto w = fx.db().write_lock();
    in_transaction(*w, [&] {
      for (int i = 0; i < 21000; ++i)
        w->execute(
            "INSERT INTO files (file_path, file_name, file_size, file_type, source, source_type, modified_at) "
            "VALUES (?1, ?2, ?3, 'image', 'D盘', 'local', ?4)",
            "/data/p/" + std::to_string(i) + ".jpg", std::to_string(i) + ".jpg", int64_t{i},
            "20" + std::to_string(10 + i % 15) + "-06-1" + std::to_string(i % 10) + " 10:00:00");
    });
  }
  std::pair<std::mutex, std::set<std::string>> seen;
  std::vector<ReadGuard> pool;
  while (auto g = fx.db().try_pooled_conn()) pool.push_back(std::move(*g));
  for (auto& g : pool) sqlite3_trace_v2(g->raw(), SQLITE_TRACE_STMT, record_statement, &seen);
  pool.clear();
  sqlite3_trace_v2(fx.db().conn()->raw(), SQLITE_TRACE_STMT, record_statement, &seen);
  sqlite3_trace_v2(fx.db().write_lock()->raw(), SQLITE_TRACE_STMT, record_statement, &seen);

  const char* calls[][2] = {
      {"search", R"({"query":"jpg"})"},
      {"search", R"({"query":"IMG_0001","fileType":"image"})"},
      {"search", R"({"query":"a"})"},
      {"search_files", R"({"query":"10.j","fileType":"image"})"},
      {"get_timeline_files", "{}"},
      {"get_timeline_files", R"({"offset":21000})"},
      {"get_timeline_files", R"({"fileType":"image","yearFrom":2019,"yearTo":2021})"},
      {"get_type_year_range", "{}"},
      {"get_memories", "{}"},
      {"get_tags", "{}"},
      {"get_file_tags", R"({"fileId":1})"},
      {"get_files_by_tag", R"({"tagId":1})"},
      {"get_file_detail", R"({"filePath":"/home/u/Music/song.mp3"})"},
      {"get_adjacent_files", R"({"filePath":"/home/u/Videos/clip copy.mov"})"},
      {"generate_report", "{}"},
      {"get_large_files", "{}"},
      {"get_dust_files_by_year", R"({"year":2019})"},
      {"delete_file", R"({"filePath":"/home/u/Music/song.mp3"})"},
  };
  for (auto& call : calls) {
    for (std::time_t now : {test::utc(2026, 1, 3), test::utc(2026, 6, 15)}) {
      fx.clock->now = [now] { return now; };
      auto r = fx.call(call[0], call[1]);
      EXPECT_TRUE(r.ok || std::string(call[0]) == "delete_file") << call[0] << " " << r.json;
    }
  }
  auto explain = Connection::open((fx.root() / kCatalogueFile).string());
  const std::regex table_walk(R"((^|\W)SCAN (files|f|e|exif_data)( USING INDEX [a-z_]+)?$)");
  auto walks = [&](const std::string& sql) {
    auto st = explain->prepare_once("EXPLAIN QUERY PLAN " + sql);
    bool walk = false;
    while (st.step()) walk = walk || std::regex_search(st.text(3), table_walk);
    return walk;
  };
  // The check itself: a walk over the table, or over a non-covering index, is seen.
  EXPECT_TRUE(walks("SELECT file_name FROM files f WHERE source_type = 'usb'"));
  EXPECT_TRUE(walks("SELECT file_name FROM files INDEXED BY idx_files_modified_type ORDER BY modified_at"));
  EXPECT_FALSE(walks("SELECT modified_at FROM files INDEXED BY idx_files_modified_type ORDER BY modified_at"));
  int checked = 0;
  for (const std::string& sql : seen.second) {
    if (sql.rfind("SELECT", 0) != 0 || sql.find("PRAGMA") != std::string::npos) continue;
    auto st = explain->prepare_once("EXPLAIN QUERY PLAN " + sql);
    std::string plan;
    while (st.step()) plan += st.text(3) + "\n";
    ++checked;
    std::istringstream lines(plan);
    for (std::string line; std::getline(lines, line);)
      EXPECT_FALSE(std::regex_search(line, table_walk)) << sql << "\n" << plan;
  }
  EXPECT_GT(checked, 30);

  // Every index of the catalogue serves a query: the commands' statements above, or these of the
  // writers and workers (each index is written by every insert, so one no query uses only costs).
  const char* workers[] = {
      // the per-start reset
      "SELECT id FROM files INDEXED BY idx_files_reset_pending WHERE phash IS NOT NULL OR blur_score IS NOT NULL OR "
      "text_content IS NOT NULL OR duration_secs IS NOT NULL OR simhash IS NOT NULL",
      // the embedding worker
      "SELECT id, file_path, file_type, source_type FROM files INDEXED BY idx_files_embedding_todo WHERE id > 0 AND "
      "(embedding_status IS NULL OR embedding_status = 'pending') AND file_type IN ('image', 'video') ORDER BY id "
      "LIMIT 1",
      // picture-search status
      "SELECT COUNT(*) FROM files WHERE embedding_status = 'done'",
      // a source's statistics and its rows (rescan, removal)
      "SELECT CAST(substr(modified_at,1,4) AS INTEGER) FROM files WHERE source = 'D盘' ORDER BY modified_at DESC LIMIT 1",
      // the identical layer's sizes with digests
      "SELECT file_size, COUNT(*) FROM files INDEXED BY idx_files_sha256_size WHERE sha256_hash IS NOT NULL GROUP BY "
      "file_size",
  };
  std::set<std::string> used;
  const std::regex uses_index(R"(USING (COVERING )?INDEX ([a-z_0-9]+))");
  auto note = [&](const std::string& sql) {
    auto st = explain->prepare_once("EXPLAIN QUERY PLAN " + sql);
    while (st.step()) {
      const std::string line = st.text(3);
      for (std::sregex_iterator it(line.begin(), line.end(), uses_index), end; it != end; ++it) used.insert((*it)[2]);
    }
  };
  for (const std::string& sql : seen.second)
    if (sql.rfind("SELECT", 0) == 0 && sql.find("PRAGMA") == std::string::npos) note(sql);
  for (const char* sql : workers) note(sql);
  auto indexes = explain->prepare_once(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name IN ('files', 'exif_data', 'file_tags') AND "
      "sql IS NOT NULL");
  int listed = 0;
  while (indexes.step()) {
    ++listed;
    EXPECT_TRUE(used.count(indexes.text(0))) << indexes.text(0) << " serves no query";
  }
  EXPECT_GE(listed, 10);
}

}  // namespace
}  // namespace kolvanet
