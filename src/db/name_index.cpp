#include "db/name_index.h"

#include <algorithm>
#include <unordered_set>

#include "db/database.h"

namespace kolvanet {

// The largest id `files` ever handed out (AUTOINCREMENT never reuses one), so an insert that did
// not reach the index shows even after rows were deleted.
#define SEQ "COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'files'), 0)"

void create_name_index(Connection& c) {
  c.exec(
      "CREATE VIRTUAL TABLE IF NOT EXISTS file_name_index USING fts5(file_name, file_path, "
      "tokenize='trigram', detail='none');"
      "CREATE TABLE IF NOT EXISTS file_name_index_state (key TEXT PRIMARY KEY, value INTEGER NOT NULL);");
  // A new (empty) catalogue starts in step; an existing one waits for name_index_rebuild.
  c.exec(
      "INSERT OR IGNORE INTO file_name_index_state (key, value) SELECT 'rows', 0 WHERE NOT EXISTS "
      "(SELECT 1 FROM files) AND NOT EXISTS (SELECT 1 FROM file_name_index_state);"
      "INSERT OR IGNORE INTO file_name_index_state (key, value) SELECT 'max_id', " SEQ " WHERE "
      "(SELECT value FROM file_name_index_state WHERE key = 'rows') = 0 AND NOT EXISTS (SELECT 1 FROM files);");
}

namespace {

void add_to_state(Connection& c, int64_t rows, int64_t id) {
  c.execute(
      "INSERT INTO file_name_index_state (key, value) VALUES ('rows', ?1) "
      "ON CONFLICT(key) DO UPDATE SET value = value + ?1",
      rows);
  c.execute(
      "INSERT INTO file_name_index_state (key, value) VALUES ('max_id', ?1) "
      "ON CONFLICT(key) DO UPDATE SET value = MAX(value, ?1)",
      id);
}

}  // namespace

void name_index_upsert(Connection& c, int64_t id, std::string_view file_name, std::string_view file_path) {
  const int existed = c.execute("DELETE FROM file_name_index WHERE rowid = ?1", id);
  c.execute("INSERT INTO file_name_index (rowid, file_name, file_path) VALUES (?1, ?2, ?3)", id, file_name,
            file_path);
  add_to_state(c, existed > 0 ? 0 : 1, id);
}

void name_index_insert_new(Connection& c, int64_t id, std::string_view file_name, std::string_view file_path) {
  c.execute("INSERT INTO file_name_index (rowid, file_name, file_path) VALUES (?1, ?2, ?3)", id, file_name, file_path);
}

void name_index_count_new(Connection& c, int64_t rows, int64_t max_id) {
  if (rows > 0) add_to_state(c, rows, max_id);
}

void name_index_remove(Connection& c, int64_t id) {
  if (c.execute("DELETE FROM file_name_index WHERE rowid = ?1", id) > 0) add_to_state(c, -1, id);
}

void name_index_rebuild(Connection& c) {
  in_transaction(c, [&] {
    c.exec(
        "DELETE FROM file_name_index;"
        "INSERT INTO file_name_index (rowid, file_name, file_path) SELECT id, file_name, file_path FROM files;"
        "INSERT OR REPLACE INTO file_name_index_state (key, value) VALUES "
        "('rows', (SELECT COUNT(*) FROM files)), ('max_id', " SEQ ");");
  });
}

bool name_index_sync(Database& db) {
  constexpr int64_t kChunk = 20000;
  int64_t top = 0;
  {
    auto w = db.write_lock();
    if (name_index_in_step(*w)) return true;
    top = w->query_int64_or(0, "SELECT MAX(COALESCE((SELECT MAX(rowid) FROM file_name_index), 0), " SEQ ")");
  }
  for (int64_t low = 0; low <= top; low += kChunk) {
    auto w = db.write_lock();
    in_transaction(*w, [&] {
      w->execute(
          "DELETE FROM file_name_index WHERE rowid >= ?1 AND rowid < ?2 AND rowid NOT IN "
          "(SELECT id FROM files WHERE id >= ?1 AND id < ?2)",
          low, low + kChunk);
      w->execute(
          "INSERT INTO file_name_index (rowid, file_name, file_path) SELECT id, file_name, file_path FROM files "
          "WHERE id >= ?1 AND id < ?2 AND id NOT IN (SELECT rowid FROM file_name_index WHERE rowid >= ?1 AND "
          "rowid < ?2)",
          low, low + kChunk);
    });
  }
  // Rows written meanwhile by writers that keep the index are in it; any other difference shows in
  // the counts, and the index then stays out of step.
  auto w = db.write_lock();
  return in_transaction(*w, [&] {
    const int64_t files = w->query_int64_or(-1, "SELECT COUNT(*) FROM files");
    const int64_t indexed = w->query_int64_or(-2, "SELECT COUNT(*) FROM file_name_index");
    const int64_t newer = w->query_int64_or(1, "SELECT COUNT(*) FROM files WHERE id > ?1", top);
    if (files != indexed || newer != 0) return false;
    w->exec(
        "INSERT OR REPLACE INTO file_name_index_state (key, value) VALUES "
        "('rows', (SELECT COUNT(*) FROM files)), ('max_id', " SEQ ");");
    return true;
  });
}

bool name_index_in_step(Connection& c) {
  auto st = c.prepare(
      "SELECT (SELECT COUNT(*) FROM files), " SEQ ", "
      "(SELECT value FROM file_name_index_state WHERE key = 'rows'), "
      "(SELECT value FROM file_name_index_state WHERE key = 'max_id')");
  if (!st.step() || st.is_null(2) || st.is_null(3)) return false;
  return st.int64(0) == st.int64(2) && st.int64(1) == st.int64(3);
}

std::vector<std::string> literal_runs(std::string_view query) {
  std::vector<std::string> runs;
  std::string run;
  size_t chars = 0;
  auto flush = [&] {
    if (chars >= 3) runs.push_back(run);
    run.clear();
    chars = 0;
  };
  for (unsigned char ch : query) {
    if (ch == '%' || ch == '_') {
      flush();
      continue;
    }
    run.push_back(static_cast<char>(ch));
    if ((ch & 0xC0) != 0x80) ++chars;  // count characters, not continuation bytes
  }
  flush();
  return runs;
}

namespace {

// The quoted form of a term in an index query (quotes doubled).
std::string quoted_term(std::string_view term) {
  std::string out = "\"";
  for (char ch : term) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + '"';
}

}  // namespace

std::optional<std::string> name_index_match(std::string_view query, const TrigramRows& rows_of) {
  // Every three-character piece of every literal run (with detail=none the index answers single
  // trigrams), distinct, in the order of the query.
  std::vector<std::string_view> trigrams;
  {
    std::unordered_set<std::string_view> seen;
    std::vector<size_t> starts;  // byte offsets of the characters of the current run
    auto flush = [&](size_t end) {
      starts.push_back(end);
      for (size_t k = 0; k + 3 < starts.size(); ++k) {
        std::string_view t = query.substr(starts[k], starts[k + 3] - starts[k]);
        if (seen.insert(t).second) trigrams.push_back(t);
      }
      starts.clear();
    };
    for (size_t i = 0; i < query.size(); ++i) {
      const unsigned char ch = static_cast<unsigned char>(query[i]);
      if (ch == '%' || ch == '_') {
        flush(i);
        continue;
      }
      if ((ch & 0xC0) != 0x80) starts.push_back(i);
    }
    flush(query.size());
  }
  if (trigrams.empty()) return std::nullopt;
  // A few trigrams bound the index's work; every match contains each of them, so any few will do.
  // Up to kProbedTrigrams spread over the query are weighed and the rarest kept.
  std::vector<std::string_view> chosen;
  if (trigrams.size() <= kMatchTrigrams) {
    chosen = trigrams;
  } else {
    std::vector<std::string_view> sample;
    const size_t n = std::min(trigrams.size(), kProbedTrigrams);
    for (size_t k = 0; k < n; ++k) sample.push_back(trigrams[k * trigrams.size() / n]);
    if (rows_of) {
      std::vector<std::pair<int64_t, size_t>> weight;  // (rows, place in the sample)
      for (size_t k = 0; k < sample.size(); ++k) {
        const int64_t rows = rows_of(quoted_term(sample[k]));
        if (rows == 0) return quoted_term(sample[k]);  // nothing holds it: no candidate at all
        weight.emplace_back(rows, k);
      }
      std::stable_sort(weight.begin(), weight.end());
      weight.resize(kMatchTrigrams);
      std::sort(weight.begin(), weight.end(), [](auto& a, auto& b) { return a.second < b.second; });
      for (const auto& w : weight) chosen.push_back(sample[w.second]);
    } else {
      for (size_t k = 0; k < kMatchTrigrams; ++k) chosen.push_back(sample[k * sample.size() / kMatchTrigrams]);
    }
  }
  std::string match;
  for (auto t : chosen) {
    if (!match.empty()) match += " AND ";
    match += quoted_term(t);
  }
  return match;
}

}  // namespace kolvanet
