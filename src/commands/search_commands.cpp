// Name search (`search`, with the picture-search merge in AI mode) and `search_files`. The
// queries are in queries/name_search.h and queries/hit_rows.h; the picture search in ai/.
#include <unordered_map>
#include <unordered_set>

#include "ai/ai_engine.h"
#include "ai/picture_search.h"
#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "db/database.h"
#include "db/name_index.h"
#include "queries/hit_rows.h"
#include "queries/name_search.h"

namespace kolvanet {

namespace {

// Answers the two search commands by running the name search on a pooled connection and turning
// its rows into a reply. In AI mode, search first collects picture hits, folds them into the name
// results while it still holds that connection, and then adds the files only the picture search
// found to the counts. search_files takes the name path alone. Both let go of the connection
// before name_memory_catch_up runs.
constexpr uint64_t kDefaultLimit = 200;

// Moves the strings out of the match, so the caller must not read them afterwards. Similarity
// starts empty and ai_discovered false; merge_picture_hits sets them for picture hits.
SearchResultItem result_item(NameMatch&& m) {
  return SearchResultItem{std::move(m.file_name), std::move(m.file_path),   m.file_size,  std::move(m.file_type),
                          std::move(m.source),    std::move(m.modified_at), std::nullopt, false};
}

// Merges the hits into the name results. A hit found by name (in the results or not) gets its
// similarity and is neither labelled as found by the picture search nor counted again; a file
// that appears twice among the hits is taken once.
void merge_picture_hits(Connection& c, const std::string& pattern, const std::vector<AnnHit>& hits,
                        SearchResponse& reply) {
  if (hits.empty()) return;
  std::vector<int64_t> ids;
  ids.reserve(hits.size());
  for (const AnnHit& h : hits) ids.push_back(h.file_id);
  auto rows = hit_rows(c, ids, pattern);
  // Maps a path to an index rather than a pointer, because the push_back below may reallocate the
  // results.
  std::unordered_map<std::string, size_t> position;
  for (size_t i = 0; i < reply.results.size(); ++i) position.emplace(reply.results[i].file_path, i);
  std::unordered_set<int64_t> taken;
  for (const AnnHit& h : hits) {
    auto it = rows.find(h.file_id);
    // Skips a hit without a row. For a repeated file id the first hit's similarity stands; its row
    // must not be used again, since its strings have been moved out by then.
    if (it == rows.end() || !taken.insert(h.file_id).second) continue;
    if (auto p = position.find(it->second.file.file_path); p != position.end()) {
      reply.results[p->second].similarity = h.similarity;
      continue;
    }
    SearchResultItem item = result_item(std::move(it->second.file));
    item.similarity = h.similarity;
    // A file that matches by name but is not among the returned results, for instance because of
    // the limit, is appended without the label, so search does not add it to the counts.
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
    // The callback offers the name search a second connection, which may be refused when none is
    // free.
    NameSearchResult found = run_name_search(*c, query, file_type, limit.value_or(kDefaultLimit), nullptr,
                                                [&db] { return db.try_pooled_conn(); });
    reply.counts = found.counts;
    reply.results.reserve(found.rows.size());
    for (auto& m : found.rows) reply.results.push_back(result_item(std::move(m)));
    merge_picture_hits(*c, name_like_pattern(query), pictures.hits, reply);
  }
  name_memory_catch_up(db);
  for (const auto& item : reply.results) {
    if (!item.ai_discovered) continue;
    // A type without a counter of its own is counted under other.
    int64_t* slot = class_count(reply.counts, item.file_type);
    ++*(slot ? slot : &reply.counts.other);
  }
  const TypeCounts& k = reply.counts;
  // The total is rebuilt after the additions: 3 images and 2 documents by name plus one discovered
  // image give image 4 and all 6.
  reply.counts.all = k.image + k.document + k.video + k.audio + k.software + k.other;
  return reply;
}

FileSearchResponse search_files(Database& db, const std::string& query, const std::optional<std::string>& file_type,
                                std::optional<uint64_t> limit) {
  NameSearchResult found;
  {
    // This scope ends the use of the connection before the catch-up below.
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
