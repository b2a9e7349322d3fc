#include "ai/ann_index.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <unordered_map>

#include "ai/ann_breadth.h"
#include "ai/ann_graph_store.h"
#include "base/background.h"
#include "base/error_report.h"
#include "base/parallel.h"
#include "db/database.h"
#include "db/schema.h"

namespace kolvanet {

namespace {

namespace fs = std::filesystem;

constexpr size_t kResaveRows = 1000;  // rows added to a loaded graph that make a new save worth it

size_t planned_capacity(size_t n) { return n + std::max<size_t>(n / 8, 1024); }

std::mutex& graph_build_mutex() {
  static std::mutex m;  // one graph build at a time: each already uses every pool thread
  return m;
}

struct BuildCancelled {};

// A read/write lock that lets a waiting writer in before new readers: with searches back to back, the
// default (readers first) would keep an insert waiting for as long as they go on.
class WriterFirstMutex {
 public:
  WriterFirstMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~WriterFirstMutex() { pthread_rwlock_destroy(&lock_); }
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;
  void lock() { check(pthread_rwlock_wrlock(&lock_)); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { check(pthread_rwlock_rdlock(&lock_)); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  static void check(int rc) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "index lock");
  }
  pthread_rwlock_t lock_;
};

struct ScanRows {
  std::vector<int64_t> ids;
  EmbeddingVectors vectors;
  std::vector<double> norms2;
};

// A vector as the searches compare it exactly: its values and squared length.
struct ExactVector {
  float values[kEmbeddingDim];
  double norm2;
};

ExactVector make_exact(const float* values) {
  ExactVector e;
  std::memcpy(e.values, values, sizeof e.values);
  e.norm2 = embedding_dot(e.values, e.values);
  return e;
}

float exact_distance(const ExactVector& a, const ExactVector& b) {
  return embedding_cosine_distance(a.values, a.norm2, b.values, b.norm2);
}

}  // namespace

// ---- the index ---------------------------------------------------------------------------------

struct AnnIndexBuilder {
  static const std::shared_ptr<AnnIndex::State>& state(AnnIndex& index) { return index.state_; }
};

struct AnnIndex::State {
  // Lock order: graph_mutex, then ids_mutex.
  mutable WriterFirstMutex graph_mutex;
  mutable WriterFirstMutex ids_mutex;
  std::unique_ptr<HnswGraph> graph;           // the graph in use; none while the searches scan
  std::shared_ptr<const ScanRows> rows;   // what the searches scan until the graph is in use
  std::deque<ExactVector> extra;          // inserted while the graph was being made
  std::vector<int64_t> file_ids;          // data id (or scan position) → files.id
  GraphSource source = GraphSource::None;
  unsigned threads = 1;
  bool exact_when_cheaper = true;
  size_t capacity = 0;                    // planned capacity of a graph made by an insert
  size_t breadth_scale = 1;               // factor on the search breadth this graph needs (under graph_mutex)
  size_t measured_at = 0;                 // entries the graph held when breadth_scale was measured (the same)
  size_t ef_per_neighbour = kAnnEfPerNeighbour;  // the candidate list of a search per neighbour asked
  size_t min_ef = kAnnMinEf;                      // and at least
  size_t scan_per_candidate = kAnnExactScanPerCandidate;  // what a candidate costs against the scan
  // Where the graph's candidates get their exact vectors: the catalogue, or (without one) the
  // vectors kept here by file id, under ids_mutex.
  AnnVectorSource vectors;
  std::unordered_map<int64_t, uint32_t> kept_at;
  std::vector<float> kept;
  std::atomic<bool> cancel{false};
  mutable std::mutex settle_mutex;
  mutable std::condition_variable settle_cv;
  bool settled = true;
  bool measuring = false;  // a measurement of breadth_scale runs (under settle_mutex)
  BuildStats stats;  // under settle_mutex
};

namespace {

using State = AnnIndex::State;

// The breadth of a search for `limit` hits in this index: ann_search_breadth with the index's rule.
AnnBreadth search_breadth(const State& s, size_t limit) {
  AnnBreadth b = ann_search_breadth(limit);
  b.ef = std::max(s.ef_per_neighbour * b.k, s.min_ef);
  return b;
}

bool prefers_scan(const State& s, size_t entries, const AnnBreadth& breadth) {
  return entries <= s.scan_per_candidate * breadth.ef;
}

// Whether a graph of `count` entries should have its breadth factor measured again (under
// graph_mutex): up to the count at which the scan is as cheap as the base breadth the factor is 1
// without measuring; past it, once, then each time the graph has doubled since the last measurement,
// so a catalogue growing in one session keeps its recall at a cost of one measurement per doubling.
bool breadth_due(const State& s, size_t count) {
  const size_t up_to = s.scan_per_candidate * search_breadth(s, kAnnScaleProbeK).ef;
  return count > up_to && (s.measured_at <= up_to || count >= 2 * s.measured_at);
}

// Measures the breadth factor again in the background when breadth_due said so; one measurement
// runs at a time per index, and the searches keep the old factor meanwhile.
void start_measuring(const std::shared_ptr<State>& state);

struct BuildJob {
  std::shared_ptr<State> state;
  std::shared_ptr<const ScanRows> rows;
  fs::path graph_file;
  std::string catalogue_id;
  uint64_t whiten_digest = 0;
  size_t capacity = 0;
  unsigned threads = 1;
  std::function<void()> before_graph;
  std::function<std::optional<SavedGraph>()> saved_graph;
};

// Inserts `items` (row positions, or pointers to vectors) as the next entries, in parallel.
template <typename Get>
void add_entries(HnswGraph& graph, size_t count, unsigned threads, const std::atomic<bool>& cancel, Get get) {
  const size_t base = graph.count();
  graph.reserve(base + count);
  graph.set_count(base + count);
  parallel_for(
      count, threads,
      [&](size_t j, unsigned) {
        if (cancel.load(std::memory_order_relaxed)) throw BuildCancelled{};
        graph.insert_at(base + j, get(j));
      },
      4);
}

// Inserts what arrived while the graph was made, then swaps the graph in for the scan. Most of the
// late entries go in under the read locks (searches go on); the last few under the write locks.
void catch_up_and_publish(State& s, std::unique_ptr<HnswGraph> graph, std::vector<int64_t> graph_ids, size_t rows,
                          AnnIndex::GraphSource source, unsigned threads, size_t breadth_scale) {
  const size_t measured_at = graph->count();
  size_t done = 0;
  for (;;) {
    std::vector<const ExactVector*> batch;
    {
      std::shared_lock g(s.graph_mutex);
      std::shared_lock i(s.ids_mutex);
      for (size_t j = done; j < s.extra.size(); ++j) {
        batch.push_back(&s.extra[j]);  // a deque's elements stay where they are as it grows
        graph_ids.push_back(s.file_ids[rows + j]);
      }
    }
    if (batch.empty()) break;
    add_entries(*graph, batch.size(), threads, s.cancel, [&](size_t j) { return make_graph_vector(batch[j]->values); });
    done += batch.size();
    if (batch.size() < 64) break;
  }
  std::unique_lock g(s.graph_mutex);
  std::unique_lock i(s.ids_mutex);
  if (s.cancel) return;
  for (size_t j = done; j < s.extra.size(); ++j) {
    graph->reserve(graph->count() + 1);
    graph->insert_at(graph->count(), make_graph_vector(s.extra[j].values));
    graph->set_count(graph->count() + 1);
    graph_ids.push_back(s.file_ids[rows + j]);
  }
  s.graph = std::move(graph);
  s.file_ids = std::move(graph_ids);
  s.rows.reset();
  s.extra.clear();
  s.source = source;
  s.breadth_scale = breadth_scale;
  s.measured_at = measured_at;
}

// Whether saved entry j of the graph holds the vector of row row_of[j] (to rounding: the whitened
// rows may have been whitened in other groups, so a code may sit one step off), so a graph answers by
// this catalogue's vectors only.
bool same_vectors(const HnswGraph& graph, const std::vector<uint32_t>& row_of, const ScanRows& rows, unsigned threads) {
  constexpr size_t kPiece = 4096;
  std::atomic<bool> same{true};
  parallel_for((row_of.size() + kPiece - 1) / kPiece, threads, [&](size_t p, unsigned) {
    const size_t end = std::min(row_of.size(), (p + 1) * kPiece);
    for (size_t j = p * kPiece; j < end && same.load(std::memory_order_relaxed); ++j) {
      GraphVector saved;
      std::memcpy(&saved, graph.stored_at(j), sizeof saved);
      const GraphVector row = make_graph_vector(rows.vectors.data() + size_t(row_of[j]) * kEmbeddingDim);
      bool near = std::fabs(saved.inverse_length - row.inverse_length) <= 1e-3f * row.inverse_length;
      for (size_t d = 0; d < kEmbeddingDim && near; ++d) near = std::abs(int(saved.codes[d]) - int(row.codes[d])) <= 1;
      if (!near) same = false;
    }
  });
  return same;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void run_build(const BuildJob& job) {
  State& s = *job.state;
  AnnIndex::BuildStats stats;
  struct Settle {
    State& s;
    AnnIndex::BuildStats& stats;
    ~Settle() {
      std::lock_guard lock(s.settle_mutex);
      s.stats = stats;
      s.settled = true;
      s.settle_cv.notify_all();
    }
  } settle{s, stats};
  if (job.before_graph) job.before_graph();
  std::lock_guard one_build(graph_build_mutex());
  if (s.cancel) return;
  const ScanRows& rows = *job.rows;
  const size_t n = rows.ids.size();
  const size_t capacity = job.capacity ? job.capacity : planned_capacity(n);

  std::unique_ptr<HnswGraph> graph;
  std::vector<int64_t> graph_ids;
  std::vector<uint32_t> to_add;
  auto source = AnnIndex::GraphSource::Built;
  auto clock = std::chrono::steady_clock::now();
  if (!job.graph_file.empty() && !job.catalogue_id.empty()) {
    auto saved = job.saved_graph ? job.saved_graph()
                                 : load_saved_graph(job.graph_file, job.catalogue_id, job.whiten_digest, capacity,
                                                    job.threads);
    if (saved) {
      // Usable when every saved entry is still an embedded row with the vector the graph holds for it;
      // the rows it lacks are added.
      std::unordered_map<int64_t, uint32_t> position;
      position.reserve(n);
      for (size_t r = 0; r < n; ++r) position.emplace(rows.ids[r], uint32_t(r));
      std::vector<char> present(n, 0);
      std::vector<uint32_t> row_of(saved->ids.size());
      bool usable = true;
      for (size_t j = 0; j < saved->ids.size(); ++j) {
        auto it = position.find(saved->ids[j]);
        if (it == position.end() || present[it->second]) {
          usable = false;
          break;
        }
        present[it->second] = 1;
        row_of[j] = it->second;
      }
      if (usable) usable = same_vectors(*saved->graph, row_of, rows, job.threads);
      if (usable) {
        graph = std::move(saved->graph);
        graph_ids = std::move(saved->ids);
        for (size_t r = 0; r < n; ++r)
          if (!present[r]) to_add.push_back(uint32_t(r));
        graph->set_layers(ann_layer_count(graph_ids.size() + to_add.size()));
        source = AnnIndex::GraphSource::Loaded;
      }
    }
  }
  if (graph) stats.load_seconds = seconds_since(clock);
  clock = std::chrono::steady_clock::now();
  if (!graph) {
    graph = std::make_unique<HnswGraph>(capacity, ann_layer_count(n));
    to_add.resize(n);
    for (size_t r = 0; r < n; ++r) to_add[r] = uint32_t(r);
  }
  try {
    add_entries(*graph, to_add.size(), job.threads, s.cancel,
                [&](size_t j) { return make_graph_vector(rows.vectors.data() + size_t(to_add[j]) * kEmbeddingDim); });
  } catch (const BuildCancelled&) {
    return;
  }
  for (uint32_t r : to_add) graph_ids.push_back(rows.ids[r]);
  stats.insert_seconds = seconds_since(clock);
  stats.inserted = to_add.size();
  if (!job.graph_file.empty() && !job.catalogue_id.empty() && !s.cancel &&
      (source == AnnIndex::GraphSource::Built || to_add.size() >= kResaveRows)) {
    clock = std::chrono::steady_clock::now();
    try {
      std::error_code ec;
      // The folder is gone when the catalogue's data was deleted meanwhile: nothing is saved.
      if (fs::is_directory(job.graph_file.parent_path(), ec))
        save_graph(*graph, graph_ids, job.catalogue_id, job.whiten_digest, job.graph_file, job.threads);
    } catch (const std::exception& e) {
      report_error(std::string("[ai] ANN graph save failed: ") + e.what());
    }
    stats.save_seconds = seconds_since(clock);
  }
  // Until the graph is in use the searches scan exactly, so it is measured before it is published.
  clock = std::chrono::steady_clock::now();
  const size_t scale = ann_breadth_scale(*graph, search_breadth(s, kAnnScaleProbeK), s.scan_per_candidate, job.threads);
  stats.measure_seconds = seconds_since(clock);
  stats.breadth_scale = scale;
  try {
    catch_up_and_publish(s, std::move(graph), std::move(graph_ids), n, source, job.threads, scale);
  } catch (const BuildCancelled&) {
    return;
  }
  bool due = false;
  {
    std::shared_lock g(s.graph_mutex);
    due = s.graph && breadth_due(s, s.graph->count());  // grown past twice the measured while it was made
  }
  if (due) start_measuring(job.state);
}

std::vector<std::pair<float, uint32_t>> scan(const State& s, const ExactVector& query, size_t k) {
  const ScanRows& rows = *s.rows;
  const size_t n = rows.ids.size();
  auto near = exact_nearest(rows.vectors.data(), rows.norms2.data(), n, query.values, k, s.threads);
  if (s.extra.empty()) return near;
  for (size_t j = 0; j < s.extra.size(); ++j)
    near.emplace_back(exact_distance(query, s.extra[j]), uint32_t(n + j));
  std::sort(near.begin(), near.end());
  if (near.size() > k) near.resize(k);
  return near;
}

}  // namespace

int ann_layer_count(size_t n) {
  if (n == 0) return 3;
  const float ln = std::log(static_cast<float>(n));
  return std::clamp(static_cast<int>(ln), 3, 16);
}

AnnBreadth ann_search_breadth(size_t limit) {
  AnnBreadth b;
  b.k = std::min(limit, kAnnMaxNeighbours);
  b.ef = std::max<size_t>(kAnnEfPerNeighbour * b.k, kAnnMinEf);
  return b;
}

std::vector<std::pair<float, uint32_t>> exact_nearest(const float* vectors, const double* norms2, size_t n,
                                                      const float* query, size_t k, unsigned threads) {
  const double query_norm2 = embedding_dot(query, query);
  return detail::nearest_by(n, k, threads, [&](size_t i) {
    return embedding_cosine_distance(query, query_norm2, vectors + i * kEmbeddingDim, norms2[i]);
  });
}

bool ann_prefers_exact_scan(size_t entries, const AnnBreadth& breadth) {
  return entries <= kAnnExactScanPerCandidate * breadth.ef;
}

size_t ann_breadth_scale(const HnswGraph& graph, const AnnBreadth& base, size_t scan_per_candidate, unsigned threads) {
  return detail::measure_breadth_scale(graph.count(), [&](const auto& f) { f(graph); }, base, scan_per_candidate, threads);
}

namespace {

// Measures the factor of the graph in use while it takes inserts, until it is due no more: the
// graph is read under the shared lock in short pieces (a query's scan, a breadth's queries), so
// inserts and searches wait at most for one piece.
void measure_again(const std::shared_ptr<State>& state) {
  State& s = *state;
  struct Done {
    State& s;
    ~Done() {
      std::lock_guard lock(s.settle_mutex);
      s.measuring = false;
      s.settle_cv.notify_all();
    }
  } done{s};
  std::lock_guard one_at_a_time(graph_build_mutex());  // a measurement uses every pool thread, as a build does
  const auto with_graph = [&s](const auto& f) {
    std::shared_lock g(s.graph_mutex);
    if (s.cancel || !s.graph) throw BuildCancelled{};
    f(*s.graph);
  };
  try {
    for (;;) {
      size_t n = 0;
      {
        std::shared_lock g(s.graph_mutex);
        if (s.cancel || !s.graph || !breadth_due(s, s.graph->count())) return;
        n = s.graph->count();
      }
      const size_t scale =
          detail::measure_breadth_scale(n, with_graph, search_breadth(s, kAnnScaleProbeK), s.scan_per_candidate, s.threads);
      std::unique_lock g(s.graph_mutex);
      s.breadth_scale = scale;
      s.measured_at = n;
    }
  } catch (const BuildCancelled&) {
  }
}

void start_measuring(const std::shared_ptr<State>& state) {
  State& s = *state;
  {
    std::lock_guard lock(s.settle_mutex);
    if (s.measuring) return;  // the running one measures again before it ends when still due
    s.measuring = true;
  }
  try {
    start_background("ai", "ann-breadth", [state] { measure_again(state); });
  } catch (...) {
    std::lock_guard lock(s.settle_mutex);
    s.measuring = false;
    s.settle_cv.notify_all();
    report_error("[ai] ANN search breadth measurement could not start");
  }
}

}  // namespace

namespace {

// Keeps the exact vector of a file (its latest) for re-ranking, in an index without a source.
void keep_vector(State& s, int64_t file_id, const float* values) {
  auto [it, added] = s.kept_at.emplace(file_id, uint32_t(s.kept.size() / kEmbeddingDim));
  if (added) s.kept.resize(s.kept.size() + kEmbeddingDim);
  std::memcpy(s.kept.data() + size_t(it->second) * kEmbeddingDim, values, kEmbeddingDim * sizeof(float));
}

}  // namespace

AnnIndex::AnnIndex() : state_(std::make_shared<State>()) {}

AnnIndex::~AnnIndex() { state_->cancel = true; }

namespace {

using Candidates = std::vector<std::pair<float, int64_t>>;  // distance by the graph, file id

// The nearest k of the graph's candidates by their exact vectors (kept here, or read from the
// source), each file once; a candidate whose vector cannot be read keeps the graph's distance.
std::vector<AnnHit> rerank(const State& s, const ExactVector& query, Candidates candidates, size_t k) {
  const size_t n = candidates.size();
  std::vector<int64_t> ids(n);
  for (size_t c = 0; c < n; ++c) ids[c] = candidates[c].second;
  std::vector<float> values(n * kEmbeddingDim);
  std::vector<char> found(n, 0);
  if (s.vectors) {
    try {
      s.vectors(ids, values.data(), found.data());
    } catch (const std::exception& e) {
      report_error(std::string("[ai] reading vectors to re-rank failed: ") + e.what());
      std::fill(found.begin(), found.end(), 0);
    }
  } else {
    std::shared_lock i(s.ids_mutex);
    for (size_t c = 0; c < n; ++c) {
      auto it = s.kept_at.find(ids[c]);
      if (it == s.kept_at.end()) continue;
      std::memcpy(values.data() + c * kEmbeddingDim, s.kept.data() + size_t(it->second) * kEmbeddingDim,
                  kEmbeddingDim * sizeof(float));
      found[c] = 1;
    }
  }
  std::vector<std::pair<std::pair<float, size_t>, int64_t>> ranked(n);
  for (size_t c = 0; c < n; ++c) {
    float d = candidates[c].first;
    if (found[c]) {
      const float* v = values.data() + c * kEmbeddingDim;
      d = embedding_cosine_distance(query.values, query.norm2, v, embedding_dot(v, v));
    }
    ranked[c] = {{d, c}, ids[c]};
  }
  std::sort(ranked.begin(), ranked.end());
  std::vector<AnnHit> hits;
  std::unordered_map<int64_t, char> seen;
  for (const auto& [key, id] : ranked) {
    if (hits.size() == k) break;
    if (seen.emplace(id, 1).second) hits.push_back({id, 1.0f - key.first});
  }
  return hits;
}

}  // namespace

std::vector<AnnHit> AnnIndex::search(const std::vector<float>& query, size_t limit) const {
  std::vector<AnnHit> hits;
  if (query.size() != kEmbeddingDim) return hits;
  const State& s = *state_;
  AnnBreadth breadth = search_breadth(s, limit);
  if (breadth.k == 0) return hits;
  const ExactVector q = make_exact(query.data());
  Candidates candidates;
  {
    std::shared_lock g(s.graph_mutex);
    std::shared_lock i(s.ids_mutex);
    if (!s.graph) {
      if (s.rows)  // the graph is being made: the scan over the vectors is exact
        for (const auto& [distance, id] : scan(s, q, breadth.k))
          if (id < s.file_ids.size()) hits.push_back({s.file_ids[id], 1.0f - distance});
      return hits;
    }
    const GraphVector gq = make_graph_vector(query.data());
    const size_t r = detail::rerank_candidates(breadth.k);
    const HnswGraph& graph = *s.graph;
    breadth.ef *= s.breadth_scale;  // what this graph needs to keep its answers (ann_breadth_scale)
    std::vector<std::pair<float, uint32_t>> near;
    if (s.exact_when_cheaper && prefers_scan(s, graph.count(), breadth))
      near = detail::nearest_by(graph.count(), r, s.threads, [&](size_t i) { return graph_distance(&gq, graph.stored_at(i)); });
    else
      near = graph.knn(gq, r, std::max(breadth.ef, r));
    candidates.reserve(near.size());
    for (const auto& [distance, id] : near)
      if (id < s.file_ids.size()) candidates.emplace_back(distance, s.file_ids[id]);
  }
  return rerank(s, q, std::move(candidates), breadth.k);
}

std::vector<AnnHit> AnnIndex::search_graph(const std::vector<float>& query, size_t k, size_t ef) const {
  if (query.size() != kEmbeddingDim) return {};
  const ExactVector q = make_exact(query.data());
  const GraphVector gq = make_graph_vector(query.data());
  const State& s = *state_;
  Candidates candidates;
  {
    std::shared_lock g(s.graph_mutex);
    std::shared_lock i(s.ids_mutex);
    if (!s.graph) return {};
    const size_t r = detail::rerank_candidates(k);
    for (const auto& [distance, id] : s.graph->knn(gq, r, std::max(ef, r)))
      if (id < s.file_ids.size()) candidates.emplace_back(distance, s.file_ids[id]);
  }
  return rerank(s, q, std::move(candidates), k);
}

void AnnIndex::insert(int64_t file_id, const std::vector<float>& vector) {
  if (vector.size() != kEmbeddingDim) return;
  const ExactVector item = make_exact(vector.data());
  State& s = *state_;
  {
    std::unique_lock g(s.graph_mutex);
    std::unique_lock i(s.ids_mutex);
    if (!s.vectors) keep_vector(s, file_id, vector.data());
    if (!s.graph && s.rows) {  // the graph is being made: scanned now, added by the builder
      s.extra.push_back(item);
      s.file_ids.push_back(file_id);
      return;
    }
    if (!s.graph) {
      s.graph = std::make_unique<HnswGraph>(s.capacity ? s.capacity : planned_capacity(0), ann_layer_count(0));
      s.source = GraphSource::Built;
    }
    HnswGraph& graph = *s.graph;
    const size_t id = s.file_ids.size();
    graph.reserve(id + 1);
    graph.set_layers(ann_layer_count(id + 1));  // a graph made small gains layers as it grows
    graph.insert_at(id, make_graph_vector(vector.data()));
    graph.set_count(id + 1);
    s.file_ids.push_back(file_id);
    if (!breadth_due(s, id + 1)) return;
  }
  start_measuring(state_);
}

size_t AnnIndex::size() const {
  std::shared_lock i(state_->ids_mutex);
  return state_->file_ids.size();
}

size_t AnnIndex::memory_bytes() const {
  const State& s = *state_;
  std::shared_lock g(s.graph_mutex);
  std::shared_lock i(s.ids_mutex);
  size_t bytes = s.file_ids.capacity() * sizeof(int64_t);
  if (s.graph) bytes += s.graph->memory_bytes();
  if (s.rows) bytes += s.rows->vectors.capacity() * sizeof(float) + s.rows->norms2.capacity() * sizeof(double);
  bytes += s.kept.capacity() * sizeof(float) + s.kept_at.size() * (sizeof(int64_t) + sizeof(uint32_t) + 2 * sizeof(void*));
  return bytes;
}

size_t AnnIndex::capacity() const {
  std::shared_lock g(state_->graph_mutex);
  return state_->graph ? state_->graph->capacity() : 0;
}

AnnIndex::GraphSource AnnIndex::graph_source() const {
  std::shared_lock g(state_->graph_mutex);
  return state_->source;
}

AnnIndex::BuildStats AnnIndex::build_stats() const {
  std::lock_guard lock(state_->settle_mutex);
  return state_->stats;
}

void AnnIndex::wait_for_graph() const {
  std::unique_lock lock(state_->settle_mutex);
  state_->settle_cv.wait(lock, [&] { return state_->settled && !state_->measuring; });
}

size_t AnnIndex::breadth_scale() const {
  std::shared_lock g(state_->graph_mutex);
  return state_->breadth_scale;
}

namespace {

// The index over rows that are whitened already when `whitened` says so (else by `whiten` here).
std::shared_ptr<AnnIndex> build_from_rows(EmbeddingRows rows, const WhitenParams* whiten, bool whitened,
                                          AnnBuildOptions options);

}  // namespace

std::shared_ptr<AnnIndex> build_ann_index_from_rows(EmbeddingRows rows, const WhitenParams* whiten,
                                                    AnnBuildOptions options) {
  return build_from_rows(std::move(rows), whiten, false, std::move(options));
}

namespace {

std::shared_ptr<AnnIndex> build_from_rows(EmbeddingRows rows, const WhitenParams* whiten, bool whitened,
                                          AnnBuildOptions options) {
  const unsigned threads = options.threads ? options.threads : pool_thread_count();
  auto index = std::make_shared<AnnIndex>();
  State& s = *AnnIndexBuilder::state(*index);
  s.threads = threads;
  s.exact_when_cheaper = options.exact_when_cheaper;
  s.capacity = options.capacity;
  s.ef_per_neighbour = options.ef_per_neighbour;
  s.min_ef = options.min_ef;
  s.scan_per_candidate = options.scan_per_candidate;
  s.vectors = std::move(options.vectors);
  const size_t n = rows.size();
  if (n == 0) {
    // Nothing to save; a graph saved earlier (of another catalogue, or of rows since deleted) goes.
    if (!options.graph_file.empty()) remove_saved_graph(options.graph_file);
    s.graph = std::make_unique<HnswGraph>(options.capacity ? options.capacity : planned_capacity(0), ann_layer_count(0));
    s.source = AnnIndex::GraphSource::Built;
    return index;
  }
  auto scan = std::make_shared<ScanRows>();
  scan->ids = std::move(rows.ids);
  scan->vectors = std::move(rows.vectors);
  scan->norms2.resize(n);
  // The first answers wait on this burst (whitening is most of it): every processor takes part, the
  // graph builds that keep pool threads busy come after it.
  constexpr size_t kPiece = 256;
  parallel_for((n + kPiece - 1) / kPiece, std::max(threads, available_cpus()), [&](size_t p, unsigned) {
    const size_t begin = p * kPiece, count = std::min(kPiece, n - begin);
    float* v = scan->vectors.data() + begin * kEmbeddingDim;
    if (whiten && !whitened) whiten_embeddings(*whiten, v, v, count);
    for (size_t r = begin; r < begin + count; ++r)
      scan->norms2[r] = embedding_dot(scan->vectors.data() + r * kEmbeddingDim, scan->vectors.data() + r * kEmbeddingDim);
  });
  s.file_ids = scan->ids;
  if (!s.vectors) {
    s.kept_at.reserve(n);
    s.kept.reserve(n * kEmbeddingDim);
    for (size_t r = 0; r < n; ++r) keep_vector(s, scan->ids[r], scan->vectors.data() + r * kEmbeddingDim);
  }
  s.rows = scan;
  s.settled = false;

  BuildJob job;
  job.state = AnnIndexBuilder::state(*index);
  job.rows = scan;
  job.graph_file = options.graph_file;
  job.catalogue_id = options.catalogue_id;
  job.whiten_digest = whiten ? whiten_params_digest(*whiten) : 0;
  job.capacity = options.capacity;
  job.threads = threads;
  job.before_graph = std::move(options.before_graph);
  job.saved_graph = std::move(options.saved_graph);
  if (!options.background) {
    run_build(job);
    return index;
  }
  try {
    start_background("ai", "ann-build", [job = std::move(job)] { run_build(job); });
  } catch (...) {
    std::lock_guard lock(s.settle_mutex);
    s.settled = true;  // no thread: the index keeps answering by the scan
    report_error("[ai] ANN graph build could not start");
  }
  return index;
}

}  // namespace

std::shared_ptr<AnnIndex> build_ann_index(Database& db, const WhitenParams* whiten, AnnBuildOptions options) {
  return build_from_rows(read_embedding_rows(db), whiten, false, std::move(options));
}

AnnBuildOptions catalogue_build_options(Database& db, bool whitened) {
  AnnBuildOptions options;
  options.graph_file = ann_graph_file(db, whitened);
  if (!options.graph_file.empty()) {
    fs::path folder;
    {
      auto c = db.conn();
      options.catalogue_id = catalogue_id(*c);
      folder = catalogue_folder(*c);
    }
    remove_legacy_index_files(folder);  // saved by earlier versions, without the catalogue's identity
    std::error_code ec;
    fs::create_directories(options.graph_file.parent_path(), ec);
  }
  return options;
}

AnnVectorSource catalogue_vector_source(std::shared_ptr<Database> db, std::shared_ptr<const WhitenParams> whiten) {
  return [db = std::move(db), whiten = std::move(whiten)](const std::vector<int64_t>& ids, float* out, char* found) {
    read_embeddings_by_id(*db, ids, out, found);
    if (whiten) whiten_embeddings(*whiten, out, out, ids.size());
  };
}

void preload_saved_graph(AnnBuildOptions& options, const WhitenParams* whiten, size_t rows) {
  if (options.graph_file.empty() || options.catalogue_id.empty()) return;
  using Loaded = std::optional<SavedGraph>;
  auto promise = std::make_shared<std::promise<Loaded>>();
  auto loaded = std::make_shared<std::future<Loaded>>(promise->get_future());
  const unsigned threads = options.threads ? options.threads : pool_thread_count();
  const size_t capacity = options.capacity ? options.capacity : planned_capacity(rows);
  try {
    start_background("ai", "ann-graph-load",
                     [promise, file = options.graph_file, id = options.catalogue_id,
                      digest = whiten ? whiten_params_digest(*whiten) : 0, capacity, threads] {
                       try {
                         promise->set_value(load_saved_graph(file, id, digest, capacity, threads));
                       } catch (...) {
                         promise->set_value(std::nullopt);
                       }
                     });
  } catch (...) {
    return;  // no thread: the build loads the graph itself
  }
  options.saved_graph = [loaded] { return loaded->get(); };
}

std::shared_ptr<AnnIndex> build_ann_index(Database& db, const WhitenParams* whiten) {
  return build_ann_index(db, whiten, catalogue_build_options(db, whiten != nullptr));
}

void ann_index_insert(AnnIndex& index, int64_t file_id, const std::vector<float>& vector, const WhitenParams* whiten) {
  if (vector.size() != kEmbeddingDim) return;
  if (whiten) index.insert(file_id, whiten_embedding(*whiten, vector));
  else index.insert(file_id, vector);
}

}  // namespace kolvanet
