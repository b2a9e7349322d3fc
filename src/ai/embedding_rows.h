#pragma once
// Reading the catalogue's stored embeddings for the nearest-neighbour index.
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace kolvanet {

class Database;

// Memory for the big arrays of vectors: blocks of 4 MiB and more are mapped in whole huge pages where
// the system lends them (one page fault per 2 MiB instead of per 4 KiB: on a virtual machine the
// faults of a 2 GB array cost seconds), and new elements are left unset (their writer sets every one).
void* map_bulk_memory(size_t bytes);
void unmap_bulk_memory(void* p, size_t bytes);
template <typename T>
struct BulkAllocator {
  using value_type = T;
  BulkAllocator() = default;
  template <typename U>
  BulkAllocator(const BulkAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(map_bulk_memory(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { unmap_bulk_memory(p, n * sizeof(T)); }
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
  template <typename U>
  bool operator==(const BulkAllocator<U>&) const noexcept {
    return true;
  }
};
using EmbeddingVectors = std::vector<float, BulkAllocator<float>>;

// The embedded rows of the catalogue in the table's order: ids and their 512 values each, one after
// the other.
struct EmbeddingRows {
  std::vector<int64_t> ids;
  EmbeddingVectors vectors;
  size_t size() const { return ids.size(); }
};

// Reads every row with status 'done' and a stored embedding of 512 values, in id ranges side by side
// on the pooled connections (a reader for every `rows_per_reader` rows, up to the pool's threads),
// straight into the result; unusable rows are skipped, a failure while stepping keeps the rows read
// so far. Throws DbError when a statement cannot be run.
inline constexpr size_t kEmbeddingRowsPerReader = 16384;
EmbeddingRows read_embedding_rows(Database& db, size_t rows_per_reader = kEmbeddingRowsPerReader);

// The stored embeddings of the given files: 512 values for ids[i] at out + 512·i and found[i] = 1,
// or found[i] = 0 where the row is gone, not embedded or its embedding unusable.
void read_embeddings_by_id(Database& db, const std::vector<int64_t>& ids, float* out, char* found);

}  // namespace kolvanet
