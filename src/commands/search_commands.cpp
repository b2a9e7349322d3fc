// Name search (`search`, with the picture-search merge in AI mode) and `search_files`.
#include <unordered_map>
#include <unordered_set>

#include "ai/ai_engine.h"
#include "ai/picture_search.h"
#include "commands/dispatcher.h"
#include "queries/name_search.h"
#include "commands/registry.h"
#include "db/database.h"
#include "db/name_index.h"

namespace kolvanet {

namespace {

constexpr uint64_t kDefaultLimit = 200;

// Merges the hits into the name results. A hit found by name (in the results or not) gets its
// similarity and is neither labelled as found by the picture search nor counted again; a file
// that appears twice among the hits is taken once.
void merge_picture_hits(Connection& c, const std::string& pattern, const std::vector<AnnHit>& hits,
                        SearchResponse& reply) {
  if (hits.empty()) return;
  struct Row {
    SearchResultItem item;
    bool by_name = false;
  };
  std::unordered_map<int64_t, Row> rows;
  {
    std::string ids = "[";
    for (const AnnHit& h : hits) {
      if (ids.size() > 1) ids += ',';
      ids += std::to_string(h.file_id);
    }
    ids += ']';
    auto st = c.prepare(
        "SELECT f.id, f.file_name, f.file_path, f.file_size, f.file_type, f.source, f.modified_at, "
        "(f.file_name LIKE ?2 ESCAPE '\\' OR f.file_path LIKE ?2 ESCAPE '\\') FROM files f WHERE f.id IN (SELECT value FROM json_each(?1))");
    st.bind_all(ids, pattern);
    try {
      while (st.step())
        rows[st.int64(0)] = Row{{st.text(1), st.text(2), st.int64(3), st.text(4), st.text(5), st.opt_text(6),
                                 std::nullopt, false},
                                st.int64(7) != 0};
    } catch (const DbError&) {
    }
  }
  std::unordered_map<std::string, size_t> position;
  for (size_t i = 0; i < reply.results.size(); ++i) position.emplace(reply.results[i].file_path, i);
  std::unordered_set<int64_t> taken;
  for (const AnnHit& h : hits) {
    auto it = rows.find(h.file_id);
    if (it == rows.end() || !taken.insert(h.file_id).second) continue;
    SearchResultItem& item = it->second.item;
    if (auto p = position.find(item.file_path); p != position.end()) {
      reply.results[p->second].similarity = h.similarity;
      continue;
    }
    item.similarity = h.similarity;
    item.ai_discovered = !it->second.by_name;
    if (item.ai_discovered) ++reply.ai_discovered_count;
    position.emplace(item.file_path, reply.results.size());
    reply.results.push_back(std::move(item));
  }
}

SearchResponse search(const AppHandle& app, Database& db, AiEngine& engine, const std::string& query,
                      const std::optional<std::string>& file_type, std::optional<uint64_t> limit,
                      std::optional<bool> ai_mode) {
  // Picture search in AI mode, before any database lock is taken.
  SearchBoxPictures pictures;
  if (ai_mode.value_or(false)) pictures = search_box_picture_hits(app, engine, query);
  SearchResponse reply;
  reply.ai_degraded = pictures.tokenizer_missing;
  reply.ai_error = pictures.error;
  {
    auto c = db.pooled_conn();
    NameSearchResult found = run_name_search(*c, query, file_type, limit.value_or(kDefaultLimit), nullptr,
                                                [&db] { return db.try_pooled_conn(); });
    reply.counts = found.counts;
    reply.results.reserve(found.rows.size());
    for (auto& m : found.rows)
      reply.results.push_back(SearchResultItem{std::move(m.file_name), std::move(m.file_path), m.file_size,
                                               std::move(m.file_type), std::move(m.source),
                                               std::move(m.modified_at), std::nullopt, false});
    merge_picture_hits(*c, name_like_pattern(query), pictures.hits, reply);
  }
  name_memory_catch_up(db);
  for (const auto& item : reply.results) {
    if (!item.ai_discovered) continue;
    int64_t* slot = class_count(reply.counts, item.file_type);
    ++*(slot ? slot : &reply.counts.other);
  }
  const TypeCounts& k = reply.counts;
  reply.counts.all = k.image + k.document + k.video + k.audio + k.software + k.other;
  return reply;
}

FileSearchResponse search_files(Database& db, const std::string& query, const std::optional<std::string>& file_type,
                                std::optional<uint64_t> limit) {
  NameSearchResult found;
  {
    auto c = db.pooled_conn();
    found = run_name_search(*c, query, file_type, limit.value_or(kDefaultLimit), nullptr,
                                                [&db] { return db.try_pooled_conn(); });
  }
  name_memory_catch_up(db);
  FileSearchResponse reply;
  reply.counts = found.counts;
  reply.results.reserve(found.rows.size());
  for (auto& m : found.rows)
    reply.results.push_back(FileSearchItem{std::move(m.file_name), std::move(m.file_path), m.file_size,
                                           std::move(m.file_type), std::move(m.source), std::move(m.modified_at), 0});
  return reply;
}

}  // namespace

void register_search_commands(CommandTable& t) {
  t.add_async("search", search, App{}, State<Database>{"db"}, State<AiEngine>{"engine"}, Arg<std::string>{"query"},
              Arg<std::optional<std::string>>{"fileType"}, Arg<std::optional<uint64_t>>{"limit"},
              Arg<std::optional<bool>>{"aiMode"});
  t.add_async("search_files", search_files, State<Database>{"db"}, Arg<std::string>{"query"},
              Arg<std::optional<std::string>>{"fileType"}, Arg<std::optional<uint64_t>>{"limit"});
}

}  // namespace kolvanet
