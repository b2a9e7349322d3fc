#pragma once
// Reading the catalogue's stored embeddings for the nearest-neighbour index.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kolvanet {

class Database;

// The embedded rows of the catalogue in the table's order: ids and their 512 values each, one after
// the other.
struct EmbeddingRows {
  std::vector<int64_t> ids;
  std::vector<float> vectors;
  size_t size() const { return ids.size(); }
};

// Reads every row with status 'done' and a stored embedding of 512 values, in id ranges side by side
// on the pooled connections; unusable rows are skipped, a failure while stepping keeps the rows read
// so far. Throws DbError when a statement cannot be run.
EmbeddingRows read_embedding_rows(Database& db);

// The stored embeddings of the given files: 512 values for ids[i] at out + 512·i and found[i] = 1,
// or found[i] = 0 where the row is gone, not embedded or its embedding unusable.
void read_embeddings_by_id(Database& db, const std::vector<int64_t>& ids, float* out, char* found);

}  // namespace kolvanet
