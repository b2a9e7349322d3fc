// The name search: every character of the query is literal (a user's % and _ included); the names
// in memory answer exactly what the LIKE statements answer, and they follow every writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "queries/name_search.h"
#include "db/database.h"
#include "db/name_index.h"
#include "test_util.h"

namespace kolvanet {
namespace {

// Rows with ASCII names in both cases, Chinese and accented names, and literal % and _ characters.
// (Paths hold the row's number, so each is unique.)
void fill(Connection& c, int n) {
  const char* words[] = {"IMG_", "img-", "Beijing", "BEIJING", "北京", "旅行", "Ünïcode", "ünïcode", "100%",
                         "a_b", "axb", "Report", "report", "ＦＵＬＬ", "résumé", "RÉSUMÉ", "x\"y", "abc"};
  const char* types[] = {"image", "video", "document", "audio", "software", "other", "archive"};
  std::mt19937 rng(7);
  in_transaction(c, [&] {
    for (int i = 0; i < n; ++i) {
      std::string name = std::string(words[rng() % std::size(words)]) + std::to_string(rng() % 1000) +
                         words[rng() % std::size(words)] + ".jpg";
      std::string path = std::string("/home/u/") + words[rng() % std::size(words)] + "/" + std::to_string(i) + "/";
      // Most paths end in the name; some end in more than it, some in another text, a few hold no "/".
      if (i % 11 == 3) path = std::to_string(i) + name;
      else if (i % 7 == 2) path += std::string("Kept_") + words[i % std::size(words)];
      else if (i % 3 == 1) path += std::to_string(i) + "_" + name;
      else path += name;
      std::optional<std::string> modified;
      if (rng() % 10) modified = "20" + std::to_string(10 + rng() % 15) + "-0" + std::to_string(1 + rng() % 9) + "-1" +
                                 std::to_string(rng() % 10) + " 10:00:00";
      c.execute(
          "INSERT INTO files (file_path, file_name, file_size, file_type, source, modified_at) VALUES (?1, ?2, 1, ?3, "
          "'C盘', ?4)",
          path, name, std::string(types[rng() % std::size(types)]), modified);
    }
  });
}

struct Plain {
  TypeCounts counts;
  std::multiset<std::string> paths;
};

// An independent judge: the rows whose name or path holds the query as a plain substring, ASCII
// letters folded (SQLite's lower() folds only those, as LIKE does), no pattern at all.
Plain plain_contains(Connection& c, const std::string& query, const std::optional<std::string>& type) {
  Plain p;
  const char* holds = "(instr(lower(file_name), lower(?1)) > 0 OR instr(lower(file_path), lower(?1)) > 0)";
  auto st = c.prepare_once(std::string("SELECT file_type, COUNT(*) FROM files NOT INDEXED WHERE ") + holds +
                           " GROUP BY file_type");
  st.bind_all(query);
  while (st.step())
    if (int64_t* slot = class_count(p.counts, st.text(0))) *slot = st.int64(1);
  auto rows = c.prepare_once(std::string("SELECT file_path FROM files NOT INDEXED WHERE ") + holds +
                             (type ? " AND file_type = ?2" : ""));
  rows.bind(1, query);
  if (type) rows.bind(2, *type);
  while (rows.step()) p.paths.insert(rows.text(0));
  return p;
}

std::vector<std::string> paths_of(const NameSearchResult& r) {
  std::vector<std::string> out;
  for (const auto& m : r.rows) out.push_back(m.file_path);
  return out;
}

TypeCounts all_of(TypeCounts k) {
  k.all = k.image + k.document + k.video + k.audio + k.software + k.other;
  return k;
}

// The queries of the comparison: dense ones, one or two characters, Chinese, a user's % and _,
// the escape character, a path across a folder, case, and long pasted texts.
std::vector<std::string> comparison_queries() {
  std::vector<std::string> q = {"",       "i",      "IM",     "img",   "IMG_12", "Img_",    "beijing", "BEIJ",
                                "北",     "北京",   "北京旅", "ünï",   "ÜNÏ",    "Ünïcode", "100%",    "0%j",
                                "a_b",    "a_b1",   "_x_",    "%",     "%%",     "_",       "\\",      "résumé",
                                "RÉSUMÉ", "ｆｕｌｌ", "ＦＵＬＬ", "x\"y", "abcdefghij", "report12345", "/home/u/abc/",
                                "u/北京/", "jpg",   ".JPG",   "/"};
  std::mt19937 rng(11);
  std::string random_text;
  while (random_text.size() < 20000) random_text += char('a' + rng() % 26);
  q.push_back(random_text);
  q.push_back(std::string(20000, '_'));
  q.push_back(std::string(30000, '%'));  // escaped, longer than LIKE evaluates: no row
  return q;
}

TEST(NameSearch, QueryCharactersAreLiteral) {
  test::TempDir dir;
  auto db = Database::open(dir.path());
  fill(*db->write_lock(), 3000);
  auto c = db->conn();
  for (const std::string& q : comparison_queries()) {
    for (std::optional<std::string> type : {std::optional<std::string>{}, std::optional<std::string>{"image"}}) {
      SCOPED_TRACE(q.substr(0, 20) + " (" + std::to_string(q.size()) + " bytes) / " + type.value_or("all"));
      NamePlan plan;
      NameSearchResult r = run_name_search(*c, q, type, 1000000, &plan);
      EXPECT_NE(plan, NamePlan::kMemory);
      if (name_like_pattern(q).size() > 50000) {
        EXPECT_EQ(plan, NamePlan::kNone);
        EXPECT_EQ(r.counts.all, 0);
        continue;
      }
      Plain p = plain_contains(*c, q, type);
      EXPECT_EQ(to_json(r.counts), to_json(all_of(p.counts)));
      const auto got = paths_of(r);
      EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), p.paths);
      // Newest first, rows without a time last.
      for (size_t i = 1; i < r.rows.size(); ++i)
        if (r.rows[i].modified_at) {
          EXPECT_GE(r.rows[i - 1].modified_at.value_or(""), *r.rows[i].modified_at);
        }
    }
  }
  // What a user saw: "_" and "100%" find only the names that hold them.
  for (const char* q : {"_", "100%"}) {
    NameSearchResult r = run_name_search(*c, q, std::nullopt, 1000000);
    EXPECT_GT(r.rows.size(), 0u);
    for (const auto& m : r.rows)
      EXPECT_TRUE(m.file_name.find(q) != std::string::npos || m.file_path.find(q) != std::string::npos) << m.file_path;
  }
}

// The names in memory answer as the statements do: the same counts, the same rows in the same order,
// for every limit.
TEST(NameSearch, MemoryAnswersExactlyAsTheStatements) {
  test::TempDir dir;
  auto db = Database::open(dir.path());
  fill(*db->write_lock(), 6000);
  auto c = db->conn();
  struct Answer {
    std::string counts;
    std::vector<std::string> rows;
  };
  std::vector<Answer> statements;
  const auto queries = comparison_queries();
  auto ask = [&](NamePlan want) {
    std::vector<Answer> out;
    for (const std::string& q : queries)
      for (std::optional<std::string> type : {std::optional<std::string>{}, std::optional<std::string>{"video"}})
        for (uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{200}, uint64_t{100000}}) {
          NamePlan plan;
          NameSearchResult r = run_name_search(*c, q, type, limit, &plan, [&] { return db->try_pooled_conn(); });
          if (name_like_pattern(q).size() <= 50000) {
            EXPECT_EQ(plan, want) << q.substr(0, 20);
          }
          std::vector<std::string> rows;
          for (const auto& m : r.rows) rows.push_back(m.file_path + "|" + m.modified_at.value_or("-"));
          out.push_back(Answer{to_json(r.counts), rows});
        }
    return out;
  };
  statements = ask(NamePlan::kScan);
  name_memory_load(*db);
  EXPECT_GT(name_memory_bytes(*c), 0u);
  EXPECT_LT(name_memory_bytes(*c), 6000u * 200);
  const std::vector<Answer> memory = ask(NamePlan::kMemory);
  ASSERT_EQ(memory.size(), statements.size());
  size_t i = 0;
  for (const std::string& q : queries)
    for (const char* type : {"all", "video"})
      for (uint64_t limit : {0, 1, 200, 100000}) {
        SCOPED_TRACE(q.substr(0, 20) + " / " + type + " / " + std::to_string(limit));
        EXPECT_EQ(memory[i].counts, statements[i].counts);
        EXPECT_EQ(memory[i].rows, statements[i].rows);
        ++i;
      }
}

// Every change through the writers' calls reaches the memory when it commits, and none that rolls
// back; a change it did not see (another process, a writer without the calls) makes the statements
// answer until the memory is read again.
TEST(NameSearch, MemoryFollowsTheWriters) {
  test::TempDir dir;
  auto db = Database::open(dir.path());
  fill(*db->write_lock(), 200);
  name_memory_load(*db);
  auto find = [&](const char* q, NamePlan want = NamePlan::kMemory) {
    auto c = db->conn();
    NamePlan plan;
    auto r = paths_of(run_name_search(*c, q, std::nullopt, 10, &plan));
    EXPECT_EQ(plan, want) << q;
    return r;
  };
  auto insert = [&](Connection& w, const std::string& path, const std::string& name) {
    w.execute("INSERT INTO files (file_path, file_name, file_size, file_type, source, modified_at) VALUES (?1, ?2, 1, "
              "'image', 'C盘', '2030-01-01 00:00:00')",
              path, name);
    name_index_upsert(w, {w.last_insert_rowid(), name, path, "image", "2030-01-01 00:00:00"});
    return w.last_insert_rowid();
  };
  int64_t id = 0;
  {
    auto w = db->write_lock();
    id = insert(*w, "/n/Qwerty.jpg", "Qwerty.jpg");  // outside a transaction: committed at once
  }
  EXPECT_EQ(find("QWERTY"), std::vector<std::string>{"/n/Qwerty.jpg"});
  {
    auto w = db->write_lock();
    in_transaction(*w, [&] {
      w->execute("UPDATE files SET file_name = 'asdfgh.jpg', file_path = '/n/asdfgh.jpg' WHERE id = ?1", id);
      name_index_upsert(*w, {id, "asdfgh.jpg", "/n/asdfgh.jpg", "image", "2030-01-01 00:00:00"});
      insert(*w, "/n/zxcvb.jpg", "zxcvb.jpg");
    });
  }
  EXPECT_EQ(find("qwerty"), std::vector<std::string>{});
  EXPECT_EQ(find("asdfgh"), std::vector<std::string>{"/n/asdfgh.jpg"});
  EXPECT_EQ(find("zxcvb"), std::vector<std::string>{"/n/zxcvb.jpg"});
  {
    auto w = db->write_lock();
    try {
      in_transaction(*w, [&] {
        insert(*w, "/n/rolled.jpg", "rolled.jpg");
        w->execute("DELETE FROM files WHERE id = ?1", id);
        name_index_remove(*w, id);
        throw DbError(SQLITE_ERROR, "rolled back");
      });
    } catch (const DbError&) {
    }
  }
  EXPECT_EQ(find("rolled"), std::vector<std::string>{});
  EXPECT_EQ(find("asdfgh"), std::vector<std::string>{"/n/asdfgh.jpg"});
  {
    auto w = db->write_lock();
    w->execute("DELETE FROM files WHERE id = ?1", id);
    name_index_remove(*w, id);
  }
  EXPECT_EQ(find("asdfgh"), std::vector<std::string>{});
  // Another process writes through the same calls: its changes are counted in the catalogue.
  const std::string sql =
      "INSERT INTO files (file_path, file_name, file_size, file_type, source) VALUES ('/o/other.jpg', 'other.jpg', 1, "
      "'image', 'C盘'); UPDATE file_name_index_state SET value = value + 1 WHERE key = 'version';";
  ASSERT_EQ(std::system(("sqlite3 '" + (dir.path() / kCatalogueFile).string() + "' \"" + sql + "\"").c_str()), 0);
  EXPECT_EQ(find("other", NamePlan::kScan), std::vector<std::string>{"/o/other.jpg"});
  name_memory_load(*db);
  EXPECT_EQ(find("other"), std::vector<std::string>{"/o/other.jpg"});
  // A writer of this process that skips the calls: the id it used up shows.
  db->write_lock()->execute(
      "INSERT INTO files (file_path, file_name, file_size, file_type, source) VALUES ('/s/silent.jpg', 'silent.jpg', 1, "
      "'image', 'C盘')");
  EXPECT_EQ(find("silent", NamePlan::kScan), std::vector<std::string>{"/s/silent.jpg"});
  // Rows written without the calls and recorded afterwards: the memory is read again.
  name_index_rebuild(*db->write_lock());
  EXPECT_EQ(find("silent", NamePlan::kScan), std::vector<std::string>{"/s/silent.jpg"});
  name_memory_load(*db);
  EXPECT_EQ(find("silent"), std::vector<std::string>{"/s/silent.jpg"});
  // Every row removed at once: the memory follows.
  {
    auto w = db->write_lock();
    w->exec("DELETE FROM files");
    name_index_rebuild(*w);
  }
  EXPECT_EQ(find(""), std::vector<std::string>{});
}

}  // namespace
}  // namespace kolvanet
