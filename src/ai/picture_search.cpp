/*
 * Turns a text query or a catalogued file into ranked picture hits. Both searches first insist on
 * a loaded engine, then get a vector, ask an index for its neighbours, and hand these to one
 * shared step that filters, joins catalogue rows, sorts and cuts. The text path is also offered
 * without the catalogue step, for the search box, where failures become data instead of
 * exceptions. The status counts stand apart and need only the database.
 */
#include "ai/picture_search.h"

#include <algorithm>
#include <cmath>

#include "ai/ai_engine.h"
#include "ai/ann_index.h"
#include "base/errors.h"
#include "db/database.h"

namespace kolvanet {

namespace {

constexpr uint64_t kDefaultLimit = 50;
constexpr uint64_t kMaxTextLimit = 200;
constexpr uint64_t kMaxSimilarLimit = 100;
constexpr float kTextFloor = 0.1f;
constexpr float kSimilarFloor = 0.8f;

constexpr const char* kHitRow =
    "SELECT f.file_name, f.file_path, f.file_type, f.source, e.taken_at FROM files f\n"
    "LEFT JOIN exif_data e ON f.id = e.file_id WHERE f.id = ?1";

// Looks every kept hit up in the catalogue (in the index's order) and answers the best `limit`. A hit
// whose row is gone or unreadable is left out.
std::vector<ImageHit> hit_rows(Database& db, const std::vector<AnnHit>& hits, float floor,
                               std::optional<int64_t> omit, uint64_t limit) {
  std::vector<ImageHit> out;
  {
    auto c = db.pooled_conn();
    for (const AnnHit& h : hits) {
      // Written as a negated >= so that a NaN similarity is dropped too, which also keeps the sort
      // below on values it can order.
      if (!(h.similarity >= floor) || (omit && h.file_id == *omit)) continue;
      // The try sits inside the loop, so a DbError costs only the hit being read and the rest
      // still go out.
      try {
        auto st = c->prepare(kHitRow);
        st.bind(1, h.file_id);
        if (!st.step()) continue;
        out.push_back(ImageHit{h.file_id, st.text(0), st.text(1), st.text(2), st.text(3), st.opt_text(4), h.similarity});
      } catch (const DbError&) {
      }
    }
  }
  // Stable, so hits of equal similarity stay in the index's order.
  std::stable_sort(out.begin(), out.end(), [](const ImageHit& a, const ImageHit& b) { return a.similarity > b.similarity; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace

void require_ai_loaded(const AppHandle& app, AiEngine& engine) {
  if (engine.ready.load()) return;
  start_ai_load(app, engine.shared_from_this());
  throw CommandError(kAiLoading);
}

std::vector<AnnHit> text_picture_hits(AiEngine& engine, const std::string& query, size_t neighbours, float floor) {
  std::vector<float> vector;
  try {
    vector = engine.embed_text_query(query);
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
  // The query must go through the same whitening as the index vectors, or the similarities would
  // not be comparable.
  if (auto params = ai_whiten_params(engine)) vector = whiten_embedding(*params, vector);
  auto index = ai_whitened_index(engine);
  if (!index) throw CommandError(kIndexNotReady);
  auto hits = ann_index_search(*index, vector, neighbours);
  std::erase_if(hits, [floor](const AnnHit& h) { return !(h.similarity >= floor); });
  return hits;
}

SearchBoxPictures search_box_picture_hits(const AppHandle& app, AiEngine& engine, const std::string& query) {
  constexpr size_t kSearchBoxNeighbours = 1000;
  SearchBoxPictures out;
  try {
    require_ai_loaded(app, engine);
    out.hits = text_picture_hits(engine, query, kSearchBoxNeighbours, kTextFloor);
  } catch (const std::exception& e) {
    out.error = e.what();
    // Compares the text of the message, so the tokenizer error has to arrive here unchanged.
    out.tokenizer_missing = *out.error == kTokenizerNotLoaded;
  }
  return out;
}

std::vector<ImageHit> ai_search_images(const AppHandle& app, Database& db, AiEngine& engine, const std::string& query,
                                       std::optional<uint64_t> limit) {
  require_ai_loaded(app, engine);
  const uint64_t n = std::min(limit.value_or(kDefaultLimit), kMaxTextLimit);
  // Asks for three times the limit because hits are lost later to the floor and to missing rows: a
  // limit of 500 becomes n = 200 and 600 neighbours.
  return hit_rows(db, text_picture_hits(engine, query, 3 * n, kTextFloor), kTextFloor, std::nullopt, n);
}

std::vector<ImageHit> ai_similar_images(const AppHandle& app, Database& db, AiEngine& engine, int64_t file_id,
                                        std::optional<uint64_t> limit) {
  require_ai_loaded(app, engine);
  const uint64_t n = std::min(limit.value_or(kDefaultLimit), kMaxSimilarLimit);
  std::optional<std::vector<float>> vector;
  {
    auto c = db.pooled_conn();
    try {
      auto st = c->prepare("SELECT embedding FROM files WHERE id = ?1 AND embedding_status = 'done'");
      st.bind(1, file_id);
      // A missing row, an unfinished status, a non-blob column or a DbError all leave the vector
      // empty and end in the same kNoStoredEmbedding error.
      if (st.step() && sqlite3_column_type(st.raw(), 0) == SQLITE_BLOB) vector = embedding_from_blob(st.blob(0));
    } catch (const DbError&) {
    }
  }
  if (!vector) throw CommandError(kNoStoredEmbedding);
  auto index = ai_raw_index(engine);
  if (!index) throw CommandError(kIndexNotReady);
  // The file's own entry can be among the neighbours, so its id is passed to be omitted.
  return hit_rows(db, ann_index_search(*index, *vector, 3 * n), kSimilarFloor, file_id, n);
}

EmbeddingStatus ai_get_embedding_status(Database& db) {
  EmbeddingStatus s;
  auto c = db.conn();
  s.total = c->try_query_int64_or(0, "SELECT COUNT(*) FROM files WHERE file_type IN ('image', 'video')");
  s.done = c->try_query_int64_or(0, "SELECT COUNT(*) FROM files WHERE embedding_status = 'done'");
  s.failed = c->try_query_int64_or(0, "SELECT COUNT(*) FROM files WHERE embedding_status = 'failed'");
  // Done and failed count rows of every file type, total only images and videos, so their sum can
  // exceed total.
  s.pending = embedding_pending_count(s.total, s.done, s.failed);
  return s;
}

}  // namespace kolvanet
