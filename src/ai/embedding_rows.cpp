#include "ai/embedding_rows.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string_view>

#include "ai/embedding.h"
#include "base/parallel.h"
#include "db/database.h"
#include "db/sqlite.h"

namespace kolvanet {

namespace {

// Hands every usable embedded row (id, 2048-byte BLOB) with an id in [lo, hi] to `sink`, in the
// table's order. A failure while stepping ends the rows; a statement that cannot run throws.
template <typename Sink>
void step_embedding_rows(Connection& c, int64_t lo, int64_t hi, Sink sink) {
  auto st = c.prepare(
      "SELECT id, embedding FROM files\n"
      "WHERE embedding_status = 'done' AND embedding IS NOT NULL AND id BETWEEN ?1 AND ?2");
  st.bind(1, lo).bind(2, hi);
  try {
    while (st.step()) {
      if (sqlite3_column_type(st.raw(), 0) != SQLITE_INTEGER || sqlite3_column_type(st.raw(), 1) != SQLITE_BLOB)
        continue;
      const std::string_view blob = st.blob(1);
      if (blob.size() != kEmbeddingBlobBytes) continue;  // not whole floats, or not 512 of them
      sink(st.int64(0), blob);
    }
  } catch (const DbError&) {
    // A failure while stepping keeps the rows read so far.
  }
}

}  // namespace

// The rows are read in id ranges side by side, each on a pooled connection of its own, so reading
// them is bound by the disk rather than by one thread stepping and decoding.
EmbeddingRows read_embedding_rows(Database& db) {
  constexpr int64_t kRowsPerPart = 16384;
  int64_t lo = 0, hi = -1, done = 0;
  {
    auto c = db.conn();
    auto st = c->prepare("SELECT min(id), max(id) FROM files");
    if (st.step() && sqlite3_column_type(st.raw(), 0) == SQLITE_INTEGER) lo = st.int64(0), hi = st.int64(1);
    done = c->try_query_int64_or(0, "SELECT COUNT(*) FROM files WHERE embedding_status = 'done'");
  }
  if (hi < lo) return {};
  const uint64_t span = uint64_t(hi - lo) + 1;
  const size_t parts = size_t(std::clamp<int64_t>(std::min<int64_t>(done, int64_t(span)) / kRowsPerPart, 1,
                                                  std::min<int64_t>(pool_thread_count(), 8)));
  const uint64_t step = (span + parts - 1) / parts;
  std::vector<EmbeddingRows> pieces(parts);
  std::vector<std::exception_ptr> failures(parts);
  parallel_for(parts, unsigned(parts), [&](size_t p, unsigned) {
    const int64_t from = lo + int64_t(p * step);
    const int64_t to = p + 1 == parts ? hi : from + int64_t(step) - 1;
    EmbeddingRows& rows = pieces[p];
    const size_t planned = size_t(done) / parts + 64;
    rows.ids.reserve(planned);
    rows.vectors.reserve(planned * kEmbeddingDim);
    auto read = [&](Connection& c) {
      step_embedding_rows(c, from, to, [&](int64_t id, std::string_view blob) {
        rows.vectors.resize(rows.vectors.size() + kEmbeddingDim);
        decode_embedding_blob(blob, rows.vectors.data() + rows.vectors.size() - kEmbeddingDim);
        rows.ids.push_back(id);
      });
    };
    try {
      if (parts == 1) {
        auto c = db.conn();
        read(*c);
      } else {
        auto c = db.pooled_conn();
        read(*c);
      }
    } catch (...) {
      failures[p] = std::current_exception();
    }
  }, 1);
  for (auto& f : failures)
    if (f) std::rethrow_exception(f);
  if (parts == 1) return std::move(pieces[0]);
  EmbeddingRows all;
  size_t n = 0;
  for (const auto& piece : pieces) n += piece.size();
  all.ids.reserve(n);
  all.vectors.resize(n * kEmbeddingDim);
  size_t at = 0;
  for (auto& piece : pieces) {
    all.ids.insert(all.ids.end(), piece.ids.begin(), piece.ids.end());
    std::memcpy(all.vectors.data() + at * kEmbeddingDim, piece.vectors.data(), piece.vectors.size() * sizeof(float));
    at += piece.size();
    std::vector<int64_t>().swap(piece.ids);
    std::vector<float>().swap(piece.vectors);
  }
  return all;
}

void read_embeddings_by_id(Database& db, const std::vector<int64_t>& ids, float* out, char* found) {
  auto c = db.pooled_conn();
  for (size_t i = 0; i < ids.size(); ++i) {
    found[i] = 0;
    auto st = c->prepare("SELECT embedding FROM files WHERE id = ?1 AND embedding_status = 'done'");
    st.bind(1, ids[i]);
    if (!st.step() || sqlite3_column_type(st.raw(), 0) != SQLITE_BLOB) continue;
    const std::string_view blob = st.blob(0);
    if (blob.size() != kEmbeddingBlobBytes) continue;
    decode_embedding_blob(blob, out + i * kEmbeddingDim);
    found[i] = 1;
  }
}

}  // namespace kolvanet
