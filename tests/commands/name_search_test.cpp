// The trigram prefilter of the name search answers exactly the rows of the plain LIKE statement,
// and the search falls back to reading the table when the index is not in step.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "commands/name_search.h"
#include "db/database.h"
#include "db/name_index.h"
#include "test_util.h"

namespace kolvanet {
namespace {

// Rows with ASCII names in both cases, Chinese and accented names, and literal % and _ characters.
void fill(Connection& c, int n) {
  const char* words[] = {"IMG_", "img-", "Beijing", "BEIJING", "北京", "旅行", "Ünïcode", "ünïcode", "100%",
                         "a_b", "axb", "Report", "report", "ＦＵＬＬ", "résumé", "RÉSUMÉ", "x\"y", "abc"};
  const char* types[] = {"image", "video", "document", "audio", "software", "other", "archive"};
  std::mt19937 rng(7);
  in_transaction(c, [&] {
    for (int i = 0; i < n; ++i) {
      std::string name = std::string(words[rng() % std::size(words)]) + std::to_string(rng() % 1000) +
                         words[rng() % std::size(words)] + ".jpg";
      std::string path = std::string("/home/u/") + words[rng() % std::size(words)] + "/" + std::to_string(i) + "/" + name;
      std::optional<std::string> modified;
      if (rng() % 10) modified = "20" + std::to_string(10 + rng() % 15) + "-0" + std::to_string(1 + rng() % 9) + "-1" +
                                 std::to_string(rng() % 10) + " 10:00:00";
      c.execute(
          "INSERT INTO files (file_path, file_name, file_size, file_type, source, modified_at) VALUES (?1, ?2, 1, ?3, "
          "'C盘', ?4)",
          path, name, std::string(types[rng() % std::size(types)]), modified);
    }
  });
  name_index_rebuild(c);
}

struct Plain {
  TypeCounts counts;
  std::multiset<std::string> paths;
};

// The statements exactly as the search is specified, on the table itself.
Plain plain_like(Connection& c, const std::string& query, const std::optional<std::string>& type) {
  Plain p;
  const std::string pattern = "%" + query + "%";
  auto st = c.prepare_once(
      "SELECT file_type, COUNT(*) FROM files NOT INDEXED WHERE (file_name LIKE ?1 OR file_path LIKE ?1) GROUP BY "
      "file_type");
  st.bind_all(pattern);
  while (st.step())
    if (int64_t* slot = class_count(p.counts, st.text(0))) *slot = st.int64(1);
  auto rows = c.prepare_once(std::string("SELECT file_path FROM files NOT INDEXED WHERE (file_name LIKE ?1 OR "
                                         "file_path LIKE ?1)") +
                             (type ? " AND file_type = ?2" : ""));
  rows.bind(1, pattern);
  if (type) rows.bind(2, *type);
  while (rows.step()) p.paths.insert(rows.text(0));
  return p;
}

TypeCounts all_of(TypeCounts k) {
  k.all = k.image + k.document + k.video + k.audio + k.software + k.other;
  return k;
}

TEST(NameSearch, PrefilterAnswersExactlyThePlainStatement) {
  test::TempDir dir;
  auto db = Database::open(dir.path());
  fill(*db->write_lock(), 3000);
  const char* queries[] = {"i",       "IM",     "img",     "IMG_12", "Img_",   "beijing", "BEIJ",    "北",
                           "北京",    "北京旅", "ünï",     "ÜNÏ",    "Ünïcode", "100%",   "0%j",     "a_b",
                           "a_b1",    "_x_",    "%",       "%%",     "résumé", "RÉSUMÉ", "ｆｕｌｌ", "ＦＵＬＬ",
                           "x\"y",    "abcdefghij", "report12345", "/home/u/abc/", "",     "jpg"};
  auto c = db->conn();
  int indexed = 0;
  for (const char* q : queries) {
    for (std::optional<std::string> type : {std::optional<std::string>{}, std::optional<std::string>{"image"}}) {
      SCOPED_TRACE(std::string(q) + " / " + type.value_or("all"));
      NamePlan plan;
      NameSearchResult r = run_name_search(*c, q, type, 1000000, &plan);
      indexed += plan == NamePlan::kIndex;
      Plain p = plain_like(*c, q, type);
      EXPECT_EQ(to_json(r.counts), to_json([&] {
                  TypeCounts k = p.counts;
                  k.all = k.image + k.document + k.video + k.audio + k.software + k.other;
                  return k;
                }()));
      std::multiset<std::string> got;
      for (const auto& m : r.rows) got.insert(m.file_path);
      EXPECT_EQ(got, p.paths);
      // Newest first, rows without a time last.
      for (size_t i = 1; i < r.rows.size(); ++i)
        EXPECT_GE(r.rows[i - 1].modified_at.value_or(""), r.rows[i].modified_at.value_or(""));
    }
  }
  EXPECT_GT(indexed, 20);  // most queries with a three-character run went through the index
}

// Pasted texts of any length: the prefilter uses a few of their trigrams, and the answer stays the
// plain statement's.
TEST(NameSearch, LongQueriesAnswerAsThePlainStatement) {
  test::TempDir dir;
  auto db = Database::open(dir.path());
  fill(*db->write_lock(), 3000);
  auto c = db->conn();
  std::mt19937 rng(11);
  std::string random_text;
  while (random_text.size() < 40000) random_text += char('a' + rng() % 26);
  std::string repeated;
  while (repeated.size() < 40000) repeated += "Beijing";
  const std::string names = "IMG_123Beijing.jpg";
  // Texts the plain statement can still evaluate (below SQLite's pattern limit of 50000 bytes).
  for (const std::string& q : {random_text, repeated, std::string(30000, '%') + "img" + std::string(30000, '%'),
                               std::string(20000, '_'), "%" + names.substr(3) + std::string(40000, '%')}) {
    SCOPED_TRACE(q.substr(0, 20) + "… (" + std::to_string(q.size()) + " bytes)");
    NameSearchResult r = run_name_search(*c, q, std::nullopt, 1000000);
    Plain p = plain_like(*c, q.size() > 50000 ? std::string("img") : q, std::nullopt);  // (the % runs collapse)
    if (q.size() > 50000) EXPECT_GT(p.paths.size(), 0u);
    std::multiset<std::string> got;
    for (const auto& m : r.rows) got.insert(m.file_path);
    EXPECT_EQ(got, p.paths);
    EXPECT_EQ(to_json(r.counts), to_json(all_of(p.counts)));
  }
  // A megabyte: 1 MB of text holds more characters than any name or path, so no row matches it (the
  // plain statement refuses a pattern that long); 1 MB of % around a word is that word.
  std::string mega;
  while (mega.size() < (1 << 20)) mega += random_text;
  for (const std::string& q : {mega, std::string(1 << 20, 'x'), std::string(1 << 20, '_')}) {
    NamePlan plan;
    NameSearchResult r = run_name_search(*c, q, std::nullopt, 1000000, &plan);
    EXPECT_EQ(r.counts.all, 0);
    EXPECT_TRUE(r.rows.empty());
  }
  const std::string wild(1 << 19, '%');
  NameSearchResult r = run_name_search(*c, wild + "beijing" + wild, std::nullopt, 1000000);
  Plain p = plain_like(*c, "beijing", std::nullopt);
  EXPECT_EQ(to_json(r.counts), to_json(all_of(p.counts)));
  EXPECT_GT(r.counts.all, 0);
  // The match of a long text is a few trigrams.
  auto match = name_index_match(mega);
  ASSERT_TRUE(match);
  EXPECT_EQ(std::count(match->begin(), match->end(), '"'), 2 * int64_t(kMatchTrigrams));
}

TEST(NameSearch, SplitOverSeveralConnectionsAnswersTheSame) {
  test::TempDir dir;
  auto db = Database::open(dir.path());
  fill(*db->write_lock(), 24000);
  auto c = db->conn();
  for (const char* q : {"", "i", "b", "0%j", "北", "_x", "img", "Beijing", "北京"}) {
    for (uint64_t limit : {uint64_t{5}, uint64_t{100000}}) {
      SCOPED_TRACE(std::string(q) + " " + std::to_string(limit));
      int helpers = 0;
      NameSearchResult split = run_name_search(*c, q, std::nullopt, limit, nullptr, [&] {
        ++helpers;
        return db->try_pooled_conn();
      });
      NameSearchResult single = run_name_search(*c, q, std::nullopt, limit);
      EXPECT_GT(helpers, 1);
      EXPECT_EQ(to_json(split.counts), to_json(single.counts));
      ASSERT_EQ(split.rows.size(), single.rows.size());
      // The same newest rows (ties in any order).
      std::multiset<std::string> a, b;
      for (size_t i = 0; i < split.rows.size(); ++i) {
        EXPECT_EQ(split.rows[i].modified_at, single.rows[i].modified_at);
        a.insert(split.rows[i].file_path + split.rows[i].modified_at.value_or(""));
        b.insert(single.rows[i].file_path + single.rows[i].modified_at.value_or(""));
      }
      if (limit > 24000) {
        EXPECT_EQ(a, b);
      }
    }
  }
}

TEST(NameSearch, LimitAndIndexOutOfStep) {
  test::TempDir dir;
  auto db = Database::open(dir.path());
  fill(*db->write_lock(), 500);
  {
    auto c = db->conn();
    NamePlan plan;
    auto r = run_name_search(*c, "beijing", std::nullopt, 3, &plan);
    EXPECT_EQ(plan, NamePlan::kIndex);
    EXPECT_EQ(r.rows.size(), 3u);
  }
  // A writer that does not keep the index in step: the search reads the table and still finds it.
  db->write_lock()->execute(
      "INSERT INTO files (file_path, file_name, file_size, file_type, source) VALUES ('/new/zzqq.jpg', 'zzqq.jpg', 1, "
      "'image', 'C盘')");
  auto c = db->conn();
  NamePlan plan;
  auto r = run_name_search(*c, "zzqq", std::nullopt, 10, &plan);
  EXPECT_EQ(plan, NamePlan::kScan);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.counts.image, 1);
}

TEST(NameSearch, WritersKeepTheIndexInStep) {
  test::TempDir dir;
  auto db = Database::open(dir.path());
  auto w = db->write_lock();
  w->execute("INSERT INTO files (file_path, file_name, file_size, file_type, source) VALUES ('/a/qwerty.jpg', 'qwerty.jpg', 1, 'image', 'C盘')");
  name_index_upsert(*w, w->last_insert_rowid(), "qwerty.jpg", "/a/qwerty.jpg");
  EXPECT_TRUE(name_index_in_step(*w));
  w->execute("UPDATE files SET file_name = 'asdfgh.jpg', file_path = '/a/asdfgh.jpg' WHERE id = 1");
  name_index_upsert(*w, 1, "asdfgh.jpg", "/a/asdfgh.jpg");
  EXPECT_TRUE(name_index_in_step(*w));
  NamePlan plan;
  EXPECT_EQ(run_name_search(*w, "asdfgh", std::nullopt, 10, &plan).rows.size(), 1u);
  EXPECT_EQ(plan, NamePlan::kIndex);
  EXPECT_EQ(run_name_search(*w, "qwerty", std::nullopt, 10, &plan).rows.size(), 0u);
  w->execute("DELETE FROM files WHERE id = 1");
  name_index_remove(*w, 1);
  EXPECT_TRUE(name_index_in_step(*w));
}

TEST(NameSearch, SyncBringsAnOldCatalogueInStep) {
  test::TempDir dir;
  auto db = Database::open(dir.path());
  fill(*db->write_lock(), 300);
  {
    // Rows written without the index, and one indexed row whose file is gone.
    auto w = db->write_lock();
    w->exec(
        "INSERT INTO files (file_path, file_name, file_size, file_type, source) VALUES ('/s/zzkk.jpg', 'zzkk.jpg', 1, "
        "'image', 'C盘'); DELETE FROM files WHERE id = 5;");
    EXPECT_FALSE(name_index_in_step(*w));
  }
  EXPECT_TRUE(name_index_sync(*db));
  auto c = db->conn();
  EXPECT_TRUE(name_index_in_step(*c));
  NamePlan plan;
  EXPECT_EQ(run_name_search(*c, "zzkk", std::nullopt, 10, &plan).rows.size(), 1u);
  EXPECT_EQ(plan, NamePlan::kIndex);
  EXPECT_EQ(c->query_int64("SELECT COUNT(*) FROM file_name_index WHERE rowid = 5"), 0);
}

TEST(NameSearch, MatchQueryFromLiteralRuns) {
  EXPECT_EQ(name_index_match("ab"), std::nullopt);
  EXPECT_EQ(name_index_match("a_bc%de"), std::nullopt);
  EXPECT_EQ(name_index_match("abcd"), R"("abc" AND "bcd")");
  EXPECT_EQ(name_index_match("北京旅%x\"yz"), R"("北京旅" AND "x""y" AND """yz")");
}

}  // namespace
}  // namespace kolvanet
