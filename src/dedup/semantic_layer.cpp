/*
 * Turns the embeddings stored in the catalogue into groups of similar pictures. Rows are read and
 * decoded into two parallel vectors, items and embeddings, where one position means the same
 * picture in both; the clusters come back as lists of such positions, which index items again to
 * build and score the members. The two vectors must therefore grow together. The database
 * connection is held only by the inner block, so the long comparison runs without it.
 */
#include "dedup/semantic_layer.h"

#include <algorithm>

#include "ai/embedding.h"

namespace kolvanet {

std::vector<DuplicateFile> semantic_group_members(const std::vector<size_t>& cluster,
                                                  const std::vector<SemanticItem>& items, KeepScorer& keep) {
  std::vector<DuplicateFile> members;
  for (size_t i : cluster) members.push_back(scored_member(items[i], keep, 1.0));
  return members;
}

std::vector<DedupGroup> detect_semantic_duplicates(DedupLayerContext& ctx) {
  std::vector<SemanticItem> items;
  std::vector<std::vector<float>> embeddings;
  {
    auto c = ctx.db.conn();
    auto st = c->prepare_once(
        "SELECT id, file_name, file_path, file_size, file_type, source, embedding FROM files WHERE file_type = "
        "'image' AND embedding_status = 'done' AND embedding IS NOT NULL" +
        source_filter_clause(ctx.sources.size()));
    bind_sources(st, 1, ctx.sources);
    // All rows are collected before any is decoded, so that the loading progress knows its total
    // r. That total includes blobs that then fail to decode, so the count can end below it.
    std::vector<std::pair<SemanticItem, std::string>> rows;
    while (st.step()) {
      if (!row_has_types(st, {SQLITE_INTEGER, SQLITE_TEXT, SQLITE_TEXT, SQLITE_INTEGER, SQLITE_TEXT, SQLITE_TEXT,
                              SQLITE_BLOB}))
        continue;
      rows.push_back({SemanticItem{st.int64(0), st.text(1), st.text(2), st.int64(3), st.text(4), st.text(5)},
                      std::string(st.blob(6))});
    }
    const size_t r = rows.size();
    for (auto& [item, blob] : rows) {
      auto embedding = embedding_from_blob(blob);
      if (!embedding) continue;  // a length that is not a multiple of 4 bytes
      items.push_back(std::move(item));
      embeddings.push_back(std::move(*embedding));
      // Swapping with an empty temporary gives the blob's memory back now, so that the raw and
      // decoded copies of every embedding are not held together.
      std::string().swap(blob);
      if (items.size() % 100 == 0)
        ctx.report_progress("loading", items.size(), r, "加载语义向量: " + std::to_string(items.size()));
    }
  }

  const size_t n = items.size();
  const std::string comparing = "语义比对中，共 " + std::to_string(n) + " 张图片";
  ctx.report_progress("comparing", 0, n, comparing);
  const SemanticClustering result = cluster_semantic(
      embeddings, pool_thread_count(), [&](size_t position) { ctx.report_progress("comparing", position, n, comparing); });

  std::vector<DedupGroup> groups;
  for (const auto& cluster : result.clusters) {
    DedupGroup g;
    g.group_id = "semantic_" + std::to_string(groups.size() + 1);
    g.layer = DedupLayer::Semantic;
    g.content_type = ContentType::Photo;
    g.files = semantic_group_members(cluster, items, ctx.keep);
    g.match_reason = "语义相似: " + std::to_string(g.files.size()) + " 张";
    // The last member with the highest score: a later equal score takes the place.
    size_t best = 0;
    // Scores 0.7, 0.9, 0.9 give best = 2, because >= lets the later one win.
    for (size_t k = 1; k < g.files.size(); ++k)
      if (g.files[k].quality_score >= g.files[best].quality_score) best = k;
    g.files[best].is_best = true;
    g.best_file_id = g.files[best].file_id;
    for (const auto& m : g.files) g.total_size_bytes += m.file_size;
    groups.push_back(std::move(g));
  }
  ctx.report_progress("done", groups.size(), n,
       "语义去重完成: " + std::to_string(groups.size()) + " 组重复, " + std::to_string(result.comparisons) + " 次比对");
  return groups;
}

}  // namespace kolvanet
