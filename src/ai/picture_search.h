#pragma once
// Picture search: by description (`ai_search_images`, the text embedding against the whitened index)
// and by likeness (`ai_similar_images`, a file's stored embedding against the raw index); each hit is
// looked up in the catalogue and answered best first. Also the embedding counts of the status command.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/ann_index.h"
#include "base/app_handle.h"
#include "base/json_writer.h"

namespace kolvanet {

class AiEngine;
class Database;

inline constexpr const char* kAiLoading = "AI_LOADING";
inline constexpr const char* kIndexNotReady = "AI 向量索引未就绪，请等待 AI 分析完成";
inline constexpr const char* kNoStoredEmbedding = "该图片尚未完成 AI 分析";

struct ImageHit {
  int64_t file_id = 0;
  std::string file_name;
  std::string file_path;
  std::string file_type;
  std::string source;
  std::optional<std::string> taken_at;
  float similarity = 0;  // written as null when not finite
  KV_FIELDS(file_id, file_name, file_path, file_type, source, taken_at, similarity)
};

// Succeeds when the engine is ready; otherwise starts the background load and throws
// CommandError("AI_LOADING").
void require_ai_loaded(const AppHandle& app, AiEngine& engine);

// At most min(limit, 200) pictures and videos (50 without a limit) whose whitened embedding lies
// nearest the description's, similarity at least 0.1. Throws CommandError: "AI_LOADING", the text
// encoder's text, the index text, or the database's.
std::vector<ImageHit> ai_search_images(const AppHandle& app, Database& db, AiEngine& engine, const std::string& query,
                                       std::optional<uint64_t> limit);
// At most min(limit, 100) pictures and videos (50 without a limit) whose stored embedding lies nearest
// the file's, similarity at least 0.8, never the file itself. Throws CommandError: "AI_LOADING",
// "该图片尚未完成 AI 分析", the index text, or the database's.
std::vector<ImageHit> ai_similar_images(const AppHandle& app, Database& db, AiEngine& engine, int64_t file_id,
                                        std::optional<uint64_t> limit);

// The picture-search pipeline that every command uses. Hits of a description: the text embedding
// (whitened when a table is loaded) against the whitened index, `neighbours` asked, hits under
// `floor` dropped. Throws CommandError with a text the page shows: the text encoder's ("分词器未加载",
// …) or "AI 向量索引未就绪，请等待 AI 分析完成".
std::vector<AnnHit> text_picture_hits(AiEngine& engine, const std::string& query, size_t neighbours, float floor);

// The search box's picture hits in AI mode: the hits of at least 0.1 among 1,000 neighbours; or, before
// the engine is ready, none and "AI_LOADING" (the load is then started); or none and the pipeline's
// error text. `tokenizer_missing` says the error was "分词器未加载".
struct SearchBoxPictures {
  std::vector<AnnHit> hits;
  std::optional<std::string> error;
  bool tokenizer_missing = false;
};
SearchBoxPictures search_box_picture_hits(const AppHandle& app, AiEngine& engine, const std::string& query);

struct EmbeddingStatus {
  int64_t total = 0;    // pictures and videos
  int64_t done = 0;     // rows with status 'done'
  int64_t pending = 0;  // total − done − failed, never below 0
  int64_t failed = 0;   // rows with status 'failed'
  KV_FIELDS(total, done, pending, failed)
};
// The counts; a count that cannot be read is 0.
EmbeddingStatus ai_get_embedding_status(Database& db);

}  // namespace kolvanet
