// The name search: every character of the query is literal (a user's % and _ included); the names
// in memory answer exactly what the LIKE statements answer, and they follow every writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <random>
#include <set>

#include "base/background.h"
#include "db/database.h"
#include "db/file_rows.h"
#include "db/name_changes.h"
#include "db/name_index.h"
#include "queries/name_search.h"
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
  std::vector<std::string> q =
      {"",       "i",        "IM",       "img",       "IMG_12",     "Img_",        "beijing",      "BEIJ",
       "北",     "北京",     "北京旅",   "ünï",       "ÜNÏ",        "Ünïcode",     "100%",         "0%j",
       "a_b",    "a_b1",     "_x_",      "%",         "%%",         "_",           "\\",           "résumé",
       "RÉSUMÉ", "ｆｕｌｌ", "ＦＵＬＬ", "x\"y",      "abcdefghij", "report12345", "/home/u/abc/", "u/北京/",
       "jpg",    ".JPG",     "/",        "u/beijing", "/1",         "jpg/",        "/kept_",       "0/",
       "/h",     "e/u/1",    "u/abc/1",  "/home/u/",  "3/1",        "1/abc1",      "/.jpg"};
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

struct Answer {
  std::string counts;
  std::vector<std::string> rows;  // path|time
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Answer& a) {
  os << a.counts << " " << a.rows.size() << " rows:";
  for (size_t i = 0; i < a.rows.size() && i < 5; ++i) os << " " << a.rows[i].substr(0, 60);
  return os;
}

// What the LIKE statement of the search answers: counts per class and the page, newest first (no
// time last), ties by larger id.
Answer like_answer(Connection& c, const std::string& q, const std::optional<std::string>& type, int64_t limit) {
  const char* where = "(file_name LIKE ?1 ESCAPE '\\' OR file_path LIKE ?1 ESCAPE '\\')";
  TypeCounts k;
  auto st = c.prepare_once(std::string("SELECT file_type, COUNT(*) FROM files WHERE ") + where + " GROUP BY file_type");
  st.bind(1, name_like_pattern(q));
  while (st.step())
    if (int64_t* slot = class_count(k, st.text(0))) *slot = st.int64(1);
  Answer a{to_json(all_of(k)), {}};
  auto rows = c.prepare_once(std::string("SELECT file_path, modified_at FROM files WHERE ") + where +
                             (type ? " AND file_type = ?3" : "") + " ORDER BY modified_at DESC, id DESC LIMIT ?2");
  rows.bind(1, name_like_pattern(q));
  rows.bind(2, limit);
  if (type) rows.bind(3, *type);
  while (rows.step()) a.rows.push_back(rows.text(0) + "|" + rows.opt_text(1).value_or("-"));
  return a;
}

Answer search_answer(Connection& c, const std::string& q, const std::optional<std::string>& type, int64_t limit,
                     NamePlan* plan) {
  NameSearchResult r = run_name_search(c, q, type, uint64_t(limit), plan);
  Answer a{to_json(r.counts), {}};
  for (const auto& m : r.rows) a.rows.push_back(m.file_path + "|" + m.modified_at.value_or("-"));
  return a;
}

// Every query, of every type and page size, answers as LIKE does, and from the names in memory
// (or, with `want` kScan, from the statements).
void expect_like(Database& db, const std::vector<std::string>& queries, NamePlan want = NamePlan::kMemory) {
  auto c = db.conn();
  for (const std::string& q : queries)
    for (std::optional<std::string> type : {std::optional<std::string>{}, std::optional<std::string>{"image"}})
      for (int64_t limit : {int64_t{50}, int64_t{100000}}) {
        SCOPED_TRACE(q.substr(0, 40) + " / " + type.value_or("all") + " / " + std::to_string(limit));
        NamePlan plan;
        const Answer got = search_answer(*c, q, type, limit, &plan);
        EXPECT_EQ(plan, want);
        EXPECT_EQ(got, like_answer(*c, q, type, limit));
      }
}

// Runs a script with the sqlite3 tool on the catalogue of `db_dir`.
void sqlite3_tool(const std::filesystem::path& db_dir, const std::string& sql) {
  const auto script = db_dir / "change.sql";
  { std::ofstream(script) << sql; }
  const std::string cmd = "sqlite3 -bail '" + (db_dir / kCatalogueFile).string() + "' < '" + script.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << sql;
}

// This process's writers need no calls of their own: what they commit is found by the next search,
// and nothing of a transaction that rolls back or whose COMMIT fails.
TEST(NameSearch, MemoryFollowsWhatThisProcessCommits) {
  test::TempDir dir;
  auto db = Database::open(dir.path());
  fill(*db->write_lock(), 200);
  ASSERT_TRUE(name_memory_load(*db));
  auto find = [&](const char* q) {
    auto c = db->conn();
    NamePlan plan;
    auto r = paths_of(run_name_search(*c, q, std::nullopt, 10, &plan));
    EXPECT_EQ(plan, NamePlan::kMemory) << q;
    return r;
  };
  auto insert = [&](Connection& w, const std::string& path) {
    w.execute("INSERT INTO files (file_path, file_name, file_size, file_type, source, modified_at) VALUES (?1, ?2, 1, "
              "'image', 'C盘', '2030-01-01 00:00:00')",
              path, path.substr(path.rfind('/') + 1));
    return w.last_insert_rowid();
  };
  int64_t id = insert(*db->write_lock(), "/n/Qwerty.jpg");  // outside a transaction: committed at once
  EXPECT_EQ(find("QWERTY"), std::vector<std::string>{"/n/Qwerty.jpg"});
  {
    auto w = db->write_lock();
    in_transaction(*w, [&] {
      w->execute("UPDATE files SET file_name = 'asdfgh.jpg', file_path = '/n/asdfgh.jpg' WHERE id = ?1", id);
      insert(*w, "/n/zxcvb.jpg");
    });
  }
  EXPECT_EQ(find("qwerty"), std::vector<std::string>{});
  EXPECT_EQ(find("asdfgh"), std::vector<std::string>{"/n/asdfgh.jpg"});
  EXPECT_EQ(find("zxcvb"), std::vector<std::string>{"/n/zxcvb.jpg"});
  {
    auto w = db->write_lock();
    EXPECT_THROW(in_transaction(*w,
                                [&] {
                                  insert(*w, "/n/rolled.jpg");
                                  w->execute("DELETE FROM files WHERE id = ?1", id);
                                  throw DbError(SQLITE_ERROR, "rolled back");
                                }),
                 DbError);
    // A COMMIT that fails: a foreign key checked at the commit finds no tag.
    EXPECT_THROW(in_transaction(
                     *w,
                     [&] {
                       w->exec("PRAGMA defer_foreign_keys = ON");
                       w->execute(
                           "UPDATE files SET file_name = 'failed.jpg', file_path = '/n/failed.jpg' WHERE id = ?1", id);
                       insert(*w, "/n/failed-new.jpg");
                       w->execute("INSERT INTO file_tags (file_id, tag_id) VALUES (?1, 999999)", id);
                     }),
                 DbError);
  }
  EXPECT_EQ(find("rolled"), std::vector<std::string>{});
  EXPECT_EQ(find("failed"), std::vector<std::string>{});
  EXPECT_EQ(find("asdfgh"), std::vector<std::string>{"/n/asdfgh.jpg"});
  remove_file_row(*db->write_lock(), id);
  EXPECT_EQ(find("asdfgh"), std::vector<std::string>{});
  // Every row removed at once.
  remove_all_file_rows(*db->write_lock());
  EXPECT_EQ(find(""), std::vector<std::string>{});
  insert(*db->write_lock(), "/n/after.jpg");
  EXPECT_EQ(find(""), std::vector<std::string>{"/n/after.jpg"});
}

// Another writer on the catalogue (the sqlite3 tool): its renames, deletes, inserts, UPDATE OR
// REPLACEs and id changes are found by the next search, which answers as LIKE does. An insert at an
// id it chooses or an INSERT OR REPLACE are found by the background catch-up, which counts the rows
// and reads the memory again; more changes than a search reads itself, or changes no longer on
// record, make the statements answer until the memory has been read again in the background.
TEST(NameSearch, MemoryFollowsTheSqlite3Tool) {
  test::TempDir dir;
  auto db = Database::open(dir.path());
  fill(*db->write_lock(), 600);
  ASSERT_TRUE(name_memory_load(*db));
  const std::vector<std::string> queries = {"ibex", "IBEX", "", "jpg", "/z/", "z/ibex", "/1", "beijing", "img", "/"};
  expect_like(*db, queries);
  sqlite3_tool(dir.path(), R"SQL(
UPDATE files SET file_name = 'ibex.jpg', file_path = '/z/ibex.jpg' WHERE id = 5;
UPDATE files SET file_name = 'Ibex2.JPG' WHERE id = 6;
UPDATE files SET modified_at = '2031-01-01 00:00:00' WHERE id = 7;
UPDATE files SET file_type = 'image', file_path = file_path || '/ibex' WHERE id = 8;
DELETE FROM files WHERE id IN (9, 10, 11);
DELETE FROM files WHERE id % 7 = 0 AND id > 20;
UPDATE OR REPLACE files SET file_path = (SELECT file_path FROM files WHERE file_type = 'image' AND id > 20 LIMIT 1),
  file_name = 'taken-ibex.jpg' WHERE id = 13;
UPDATE files SET id = 100000 WHERE id = 15;
INSERT INTO files (file_path, file_name, file_size, file_type, source) VALUES ('/z/new ibex.jpg', 'new ibex.jpg', 1, 'image', 'C盘');
)SQL");
  expect_like(*db, queries);
  {
    auto c = db->conn();
    EXPECT_EQ(paths_of(run_name_search(*c, "ibex2", std::nullopt, 10)).size(), 1u);
    EXPECT_EQ(run_name_search(*c, "taken-ibex", std::nullopt, 10).counts.all, 1);
  }

  // Rows the record of changes does not name (an id chosen by the writer, seen with the next change;
  // a row an INSERT OR REPLACE deleted) leave the memory with a row count of its own: the background
  // catch-up finds it, whether it reads the recorded changes itself (the first) or a search already
  // read them (the second), and reads everything again.
  for (const auto& [sql, searched] : std::vector<std::pair<const char*, bool>>{
           {"INSERT INTO files (id, file_path, file_name, file_size, file_type, source) VALUES (9, "
            "'/z/ibex-again.jpg', "
            "'ibex-again.jpg', 1, 'image', 'C盘'); UPDATE files SET file_name = 'later-ibex.jpg' WHERE id = 30;",
            false},
           {"INSERT OR REPLACE INTO files (file_path, file_name, file_size, file_type, source, modified_at) SELECT "
            "file_path, 'replaced-ibex.jpg', 1, 'video', 'C盘', '2032-01-01 00:00:00' FROM files WHERE id = (SELECT "
            "MIN(id) FROM files WHERE id > 11 AND file_type = 'image');",
            true}}) {
    sqlite3_tool(dir.path(), sql);
    if (searched) run_name_search(*db->conn(), "ibex", std::nullopt, 10);
    name_memory_catch_up(*db, true);
    ASSERT_TRUE(wait_for_background_jobs(std::chrono::seconds(60)));
    expect_like(*db, queries);
  }

  // More new rows than a search reads itself.
  sqlite3_tool(dir.path(), R"SQL(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
INSERT INTO files (file_path, file_name, file_size, file_type, source, modified_at)
SELECT '/bulk/' || i || '/ibex ' || i || '.jpg', 'ibex ' || i || '.jpg', 1, 'image', 'C盘', '2020-01-01 00:00:00' FROM n;
)SQL");
  expect_like(*db, {"ibex", "/bulk/4"}, NamePlan::kScan);
  name_memory_catch_up(*db);
  ASSERT_TRUE(wait_for_background_jobs(std::chrono::seconds(60)));
  expect_like(*db, queries);

  // A change the record no longer holds (as when more than it keeps were made): read again whole.
  sqlite3_tool(dir.path(), R"SQL(
UPDATE files SET file_name = 'gone-from-record.jpg' WHERE file_path = '/bulk/1/ibex 1.jpg';
INSERT OR REPLACE INTO file_name_index_state (key, value)
  SELECT 'trimmed', seq FROM sqlite_sequence WHERE name = 'file_name_changes';
)SQL");
  expect_like(*db, {"gone-from-record"}, NamePlan::kScan);
  name_memory_catch_up(*db);
  ASSERT_TRUE(wait_for_background_jobs(std::chrono::seconds(60)));
  expect_like(*db, {"gone-from-record", "ibex"});
}

// A name or last component over 65,535 bytes, and more than 255 distinct types, are held like any
// other: the memory stays on and answers as LIKE does, after changes and after a load alike.
TEST(NameSearch, LongNamesAndManyTypesKeepTheMemoryOn) {
  test::TempDir dir;
  auto db = Database::open(dir.path());
  fill(*db->write_lock(), 200);
  ASSERT_TRUE(name_memory_load(*db));
  const std::string long_name = std::string(70000, 'q') + "needle-end.jpg";
  const std::string long_folder(70000, 'd');
  {
    auto w = db->write_lock();
    auto add = [&](const std::string& path, const std::string& name, const std::string& type) {
      w->execute("INSERT INTO files (file_path, file_name, file_size, file_type, source, modified_at) VALUES (?1, ?2, "
                 "1, ?3, 'C盘', '2030-01-01 00:00:00')",
                 path, name, type);
    };
    in_transaction(*w, [&] {
      add("/long/" + long_name, long_name, "image");  // last component is the name
      add("/" + long_folder + "/short.jpg", std::string(70000, 'r') + "x.jpg", "document");  // name not in path
      add("/p/" + std::string(70000, 's') + "short.jpg", "short.jpg", "image");              // a long last component
      for (int i = 0; i < 300; ++i)
        add("/types/" + std::to_string(i) + ".t", std::to_string(i) + ".t", "t" + std::to_string(i));
    });
  }
  const std::vector<std::string> queries = {"needle-end", "qqqq",    "rrrrx", "short.jpg", "/long/",    "d/short",
                                            "ddd/sho",    "ssshort", "",      "t29",       "/types/29", "q/q"};
  expect_like(*db, queries);
  ASSERT_TRUE(name_memory_load(*db));
  expect_like(*db, queries);
  db->write_lock()->execute("DELETE FROM files WHERE file_path = ?1", "/long/" + long_name);
  expect_like(*db, queries);
}

// A catalogue of an earlier version (no record, the counters it kept itself) gains the record when
// it is opened, keeps its schema version, and its names are followed from then on.
TEST(NameSearch, AnEarlierCatalogueGainsTheRecordOfChanges) {
  test::TempDir dir;
  int64_t version = 0;
  {
    auto db = Database::open(dir.path());
    fill(*db->write_lock(), 50);
    version = db->conn()->query_int64_or(0, "PRAGMA user_version");
  }
  sqlite3_tool(dir.path(), R"SQL(
DROP TRIGGER files_names_updated; DROP TRIGGER files_names_path_taken; DROP TRIGGER files_names_deleted;
DROP TRIGGER file_name_changes_trim;
DROP TABLE file_name_changes;
INSERT INTO file_name_index_state (key, value) VALUES ('version', 7), ('max_id', 50);
)SQL");
  auto db = Database::open(dir.path());
  {
    auto c = db->conn();
    EXPECT_EQ(c->query_int64_or(0, "PRAGMA user_version"), version);
    EXPECT_EQ(c->query_int64_or(0, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 4);
    EXPECT_EQ(c->query_int64_or(-1, "SELECT COUNT(*) FROM file_name_index_state"), 0);
  }
  ASSERT_TRUE(name_memory_load(*db));
  sqlite3_tool(dir.path(), "UPDATE files SET file_name = 'ibex.jpg' WHERE id = 3; DELETE FROM files WHERE id = 4;");
  expect_like(*db, {"ibex", ""});
}

// The record of changes keeps its last kKeptChanges and says up to where it dropped the rest;
// opening a catalogue whose triggers are this version's rewrites no schema.
TEST(NameSearch, TheChangeRecordStaysBounded) {
  test::TempDir dir;
  auto db = Database::open(dir.path());
  const int64_t schema = db->conn()->query_int64_or(0, "PRAGMA schema_version");
  Database::open(dir.path());
  EXPECT_EQ(db->conn()->query_int64_or(0, "PRAGMA schema_version"), schema);
  sqlite3_tool(dir.path(), R"SQL(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150000)
INSERT INTO file_name_changes (file_id) SELECT i FROM n;
)SQL");
  auto c = db->conn();
  const int64_t trimmed = c->query_int64_or(-1, "SELECT value FROM file_name_index_state WHERE key = 'trimmed'");
  EXPECT_EQ(trimmed, 147456 - kKeptChanges);
  EXPECT_EQ(c->query_int64_or(-1, "SELECT MIN(seq) FROM file_name_changes"), trimmed + 1);
  EXPECT_EQ(c->query_int64_or(-1, "SELECT COUNT(*) FROM file_name_changes"), 150000 - trimmed);
}

}  // namespace
}  // namespace kolvanet
