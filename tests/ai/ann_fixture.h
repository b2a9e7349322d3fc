#pragma once
// Seeded vectors, a brute-force reference in doubles and a small catalogue for the index tests.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ai/ann_index.h"
#include "clustered_embeddings.h"
#include "db/database.h"
#include "db/sqlite.h"
#include "test_util.h"

namespace kolvanet::test {

inline std::vector<std::vector<float>> unit_vectors(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<std::vector<float>> out(n, std::vector<float>(kEmbeddingDim));
  for (auto& v : out) {
    for (auto& f : v) f = g(rng);
    normalize_embedding(v);
  }
  return out;
}

// clustered_embeddings, one vector per row.
inline std::vector<std::vector<float>> clustered_vectors(size_t n, size_t clusters, uint32_t seed) {
  const std::vector<float> flat = clustered_embeddings(n, clusters, seed);
  std::vector<std::vector<float>> out(n);
  for (size_t r = 0; r < n; ++r)
    out[r].assign(flat.begin() + ptrdiff_t(r * kEmbeddingDim), flat.begin() + ptrdiff_t((r + 1) * kEmbeddingDim));
  return out;
}

// Rows with ids first_id, first_id + 1, …
inline EmbeddingRows rows_of(const std::vector<std::vector<float>>& vectors, int64_t first_id = 1) {
  EmbeddingRows rows;
  for (size_t i = 0; i < vectors.size(); ++i) {
    rows.ids.push_back(first_id + int64_t(i));
    rows.vectors.insert(rows.vectors.end(), vectors[i].begin(), vectors[i].end());
  }
  return rows;
}

inline double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return dot / std::sqrt(na * nb);
}

// The ids (first_id + position) of the k most similar vectors, most similar first.
inline std::vector<int64_t> brute_force(const std::vector<std::vector<float>>& vectors, const std::vector<float>& query,
                                        size_t k, int64_t first_id = 1) {
  std::vector<std::pair<double, int64_t>> all;
  for (size_t i = 0; i < vectors.size(); ++i) all.emplace_back(-cosine(vectors[i], query), first_id + int64_t(i));
  std::sort(all.begin(), all.end());
  std::vector<int64_t> ids;
  for (size_t i = 0; i < std::min(k, all.size()); ++i) ids.push_back(all[i].second);
  return ids;
}

inline std::vector<int64_t> ids_of(const std::vector<AnnHit>& hits) {
  std::vector<int64_t> ids;
  for (const auto& h : hits) ids.push_back(h.file_id);
  return ids;
}

// The share of `entries` (ids first_id + position) that a one-hit search with their own vector finds
// as that hit. A graph may leave a few entries out of reach, so tests ask for a share, not all.
inline double self_found(const AnnIndex& index, const std::vector<std::vector<float>>& vectors, size_t from, size_t to,
                         size_t step = 1, int64_t first_id = 1) {
  size_t asked = 0, found = 0;
  for (size_t i = from; i < to; i += step, ++asked) {
    const auto hits = index.search(vectors[i], 1);
    found += !hits.empty() && hits[0].file_id == first_id + int64_t(i);
  }
  return asked ? double(found) / double(asked) : 1.0;
}

// Holds a background graph build at its start until released.
class Gate {
 public:
  std::function<void()> hook() {
    return [this] {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return open_; });
    };
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A whitening table of small random values.
inline WhitenParams random_whiten_table(uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.05f, 0.05f);
  WhitenParams table;
  table.mean.resize(kEmbeddingDim);
  table.matrix.resize(kEmbeddingDim * kEmbeddingDim);
  for (auto& f : table.mean) f = u(rng);
  for (auto& f : table.matrix) f = u(rng);
  return table;
}

// A catalogue in a temporary folder with rows for the index build.
struct EmbeddingCatalogue {
  TempDir dir;
  std::unique_ptr<Database> db = Database::open(dir.path());
  int rows = 0;

  // blob: the embedding column (none: NULL); as_text stores it as TEXT instead of a BLOB.
  int64_t add(const std::optional<std::string>& blob, std::optional<std::string> status, bool as_text = false) {
    auto w = db->write_lock();
    auto st = w->prepare(
        "INSERT INTO files (file_path, file_name, file_size, file_type, source, embedding, embedding_status) "
        "VALUES (?1, 'p.jpg', 1, 'image', 'C盘', ?2, ?3)");
    st.bind(1, "/pictures/" + std::to_string(++rows) + ".jpg");
    if (!blob) st.bind(2, nullptr);
    else if (as_text) st.bind(2, std::string_view(*blob));
    else st.bind_blob(2, blob->data(), blob->size());
    st.bind(3, status);
    st.run();
    return w->last_insert_rowid();
  }
  int64_t add(const std::vector<float>& v) { return add(embedding_to_blob(v), "done"); }
};

}  // namespace kolvanet::test
