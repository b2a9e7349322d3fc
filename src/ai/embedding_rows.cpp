#include "ai/embedding_rows.h"

#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string_view>

#include "ai/embedding.h"
#include "base/parallel.h"
#include "db/database.h"
#include "db/sqlite.h"

namespace kolvanet {

namespace {

constexpr size_t kBulkBytes = size_t(4) << 20;  // smaller blocks come from the heap
constexpr size_t kHugePage = size_t(2) << 20;

}  // namespace

void* map_bulk_memory(size_t bytes) {
  if (bytes < kBulkBytes) return ::operator new(bytes);
  const size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  // Map a huge page more than needed, then give back the ends outside the aligned block.
  void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) ::munmap(raw, aligned - start);
  if (start + kHugePage > aligned) ::munmap(reinterpret_cast<void*>(aligned + size), start + kHugePage - aligned);
  void* p = reinterpret_cast<void*>(aligned);
  ::madvise(p, size, MADV_HUGEPAGE);  // a hint: without huge pages the block works the same
  return p;
}

void unmap_bulk_memory(void* p, size_t bytes) {
  if (!p) return;
  if (bytes < kBulkBytes) return ::operator delete(p);
  ::munmap(p, (bytes + kHugePage - 1) / kHugePage * kHugePage);
}

namespace {

constexpr size_t kMaxReaders = 8;

// One reader's id range, its connection and snapshot, and where its rows go in the result.
struct Reader {
  ReadGuard conn;
  std::unique_ptr<ReadSnapshot> snapshot;
  int64_t from = 0, to = 0;
  size_t planned = 0, at = 0, got = 0;
  std::vector<int64_t> extra_ids;  // rows past the planned count (not expected within one snapshot)
  EmbeddingVectors extra_vectors;
  std::exception_ptr failure;
  explicit Reader(ReadGuard c) : conn(std::move(c)) {}
};

// Hands every usable embedded row (id, its 512 values as stored) with an id in [lo, hi] to `sink`, in
// id order. Where most rows of the range are embedded the table is read straight through in rowid
// order (one sequential pass); else the rows are found through the status index. A failure while
// stepping ends the rows; a statement that cannot run throws.
template <typename Sink>
void step_embedding_rows(Connection& c, int64_t lo, int64_t hi, bool dense, Sink sink) {
  auto st = c.prepare(dense ? "SELECT id, embedding FROM files NOT INDEXED\n"
                              "WHERE id BETWEEN ?1 AND ?2 AND embedding_status = 'done' AND embedding IS NOT NULL"
                            : "SELECT id, embedding FROM files\n"
                              "WHERE embedding_status = 'done' AND embedding IS NOT NULL AND id BETWEEN ?1 AND ?2");
  st.bind(1, lo).bind(2, hi);
  sqlite3_stmt* raw = st.raw();
  try {
    while (st.step()) {
      if (sqlite3_column_type(raw, 0) != SQLITE_INTEGER || sqlite3_column_type(raw, 1) != SQLITE_BLOB) continue;
      const void* data = sqlite3_column_blob(raw, 1);
      const size_t bytes = size_t(sqlite3_column_bytes(raw, 1));
      if (bytes != kEmbeddingBlobBytes) continue;  // not whole floats, or not 512 of them
      sink(sqlite3_column_int64(raw, 0), std::string_view(static_cast<const char*>(data), bytes));
    }
  } catch (const DbError&) {
    // A failure while stepping keeps the rows read so far.
  }
}

}  // namespace

// The rows are read in id ranges side by side, each on a pooled connection of its own, straight into
// the result: each range's rows are counted first (through the status index, in the snapshot its
// reader then reads), so every reader knows where its rows go and no row is copied twice.
EmbeddingRows read_embedding_rows(Database& db, size_t rows_per_reader) {
  int64_t lo = 0, hi = -1, done = 0;
  {
    auto c = db.conn();
    auto st = c->prepare("SELECT min(id), max(id) FROM files");
    if (st.step() && sqlite3_column_type(st.raw(), 0) == SQLITE_INTEGER) lo = st.int64(0), hi = st.int64(1);
    done = c->try_query_int64_or(0, "SELECT COUNT(*) FROM files WHERE embedding_status = 'done'");
  }
  if (hi < lo || done <= 0) return {};
  const uint64_t span = uint64_t(hi - lo) + 1;
  const bool dense = uint64_t(done) * 2 >= span;
  const size_t wanted = size_t(std::clamp<int64_t>(done / int64_t(std::max<size_t>(rows_per_reader, 1)), 1,
                                                   std::min<int64_t>(pool_thread_count(), kMaxReaders)));
  std::vector<Reader> readers;
  readers.reserve(wanted);
  readers.emplace_back(db.pooled_conn());
  while (readers.size() < wanted)
    if (auto c = db.try_pooled_conn()) readers.emplace_back(std::move(*c));
    else break;
  const size_t parts = readers.size();
  const uint64_t step = (span + parts - 1) / parts;
  for (size_t p = 0; p < parts; ++p) {
    Reader& r = readers[p];
    r.from = lo + int64_t(p * step);
    r.to = p + 1 == parts ? hi : r.from + int64_t(step) - 1;
    r.snapshot = std::make_unique<ReadSnapshot>(*r.conn);
    r.planned = size_t(r.conn->query_int64_or(
        0, "SELECT COUNT(*) FROM files WHERE embedding_status = 'done' AND id BETWEEN ?1 AND ?2", r.from, r.to));
  }
  size_t planned = 0;
  for (auto& r : readers) r.at = planned, planned += r.planned;

  EmbeddingRows all;
  all.ids.resize(planned);
  all.vectors.resize(planned * kEmbeddingDim);
  parallel_for(parts, unsigned(parts), [&](size_t p, unsigned) {
    Reader& r = readers[p];
    try {
      step_embedding_rows(*r.conn, r.from, r.to, dense, [&](int64_t id, std::string_view blob) {
        if (r.got < r.planned) {
          all.ids[r.at + r.got] = id;
          decode_embedding_blob(blob, all.vectors.data() + (r.at + r.got) * kEmbeddingDim);
          ++r.got;
        } else {
          r.extra_ids.push_back(id);
          r.extra_vectors.resize(r.extra_vectors.size() + kEmbeddingDim);
          decode_embedding_blob(blob, r.extra_vectors.data() + r.extra_vectors.size() - kEmbeddingDim);
        }
      });
    } catch (...) {
      r.failure = std::current_exception();
    }
    r.snapshot.reset();
  });
  for (auto& r : readers)
    if (r.failure) std::rethrow_exception(r.failure);
  // Close the gaps the unusable rows left, in order; rows past a count (none in one snapshot) go last.
  size_t n = 0;
  for (auto& r : readers) {
    if (n != r.at) {
      std::memmove(all.ids.data() + n, all.ids.data() + r.at, r.got * sizeof(int64_t));
      std::memmove(all.vectors.data() + n * kEmbeddingDim, all.vectors.data() + r.at * kEmbeddingDim,
                   r.got * kEmbeddingDim * sizeof(float));
    }
    n += r.got;
  }
  all.ids.resize(n);
  all.vectors.resize(n * kEmbeddingDim);
  for (auto& r : readers) {
    all.ids.insert(all.ids.end(), r.extra_ids.begin(), r.extra_ids.end());
    all.vectors.insert(all.vectors.end(), r.extra_vectors.begin(), r.extra_vectors.end());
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
