#pragma once
// The semantic layer (key "semantic"): pictures that show the same scene although their pixels differ,
// from the embeddings the AI engine stored (embedding_status 'done'), clustered by semantic_clusters.h.
// No size limit; computes no embedding itself.
#include <vector>

#include "dedup/dedup_run.h"
#include "dedup/semantic_clusters.h"

namespace kolvanet {

// One picture with a decoded embedding.
struct SemanticItem {
  int64_t file_id = 0;
  std::string file_name;
  std::string file_path;
  int64_t file_size = 0;
  std::string file_type;
  std::string source;
};

// The members of one cluster, in the cluster's order; quality_score is the keep priority score,
// match_confidence 1.0, no member marked.
std::vector<DuplicateFile> semantic_group_members(const std::vector<size_t>& cluster,
                                                  const std::vector<SemanticItem>& items, KeepScorer& keep);

// The layer function of the run's table.
std::vector<DedupGroup> detect_semantic_duplicates(DedupLayerContext& ctx);

}  // namespace kolvanet
