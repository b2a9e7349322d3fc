#pragma once
// The nearest-neighbour index over picture embeddings: an HNSW graph with cosine distance, plus the
// list that maps its entries to `files.id`. A built index answers at once: while its graph is built
// (on the pool threads, in the background) or loaded from the copy saved beside the catalogue, its
// searches are answered by an exact scan over the vectors, which is never worse than the graph. The
// graph holds its vectors in 8-bit steps; the candidates it finds are re-ranked by the exact vectors.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/ann_graph_store.h"
#include "ai/embedding.h"
#include "ai/embedding_rows.h"
#include "ai/hnsw_graph.h"
#include "ai/whitening.h"

namespace kolvanet {

class Database;

// One hit of a nearest-neighbour search: the file id and 1 − cosine distance.
struct AnnHit {
  int64_t file_id = 0;
  float similarity = 0;
};

inline constexpr size_t kAnnMaxNeighbours = 10000;

// The number of graph layers for n entries: 3 for none, else trunc(ln n) (32-bit) within 3 … 16.
int ann_layer_count(size_t n);

// Neighbours asked for `limit` and the candidate list searched for them: k = min(limit, 10,000) and a
// candidate list that grows with k (kAnnEfPerNeighbour · k, at least kAnnMinEf), so the graph's answer
// keeps a recall of at least 0.95 against the exact scan for every k (bench_ann, bench_ai).
inline constexpr size_t kAnnEfPerNeighbour = 10;
// At least 1,000: on pictures spread as widely as bench_ai's, a list of 100 found 0.89 of the ten
// nearest (the graph re-ranked), short of the 0.98 asked of k = 10.
inline constexpr size_t kAnnMinEf = 1000;
struct AnnBreadth {
  size_t k = 0;
  size_t ef = 0;
};
AnnBreadth ann_search_breadth(size_t limit);
// Whether a search of this breadth over `entries` costs less as an exact scan than through the graph
// (then it is answered by the scan, which is exact). A graph search costs about 120 streamed distances
// per candidate (bench_ann's breadth sweep at 100,000 entries).
inline constexpr size_t kAnnExactScanPerCandidate = 120;
bool ann_prefers_exact_scan(size_t entries, const AnnBreadth& breadth);

// The factor on the search breadth that this graph needs: widely spread vectors (nearly as far from
// their nearest as from the rest) need a far wider candidate list than clustered ones, the more so
// the more entries there are. Measured with entries and with queries the graph does not hold (each
// as far from an entry as that entry is from its nearest other, as a new picture falls): the smallest
// power of two for which the graph's candidates (as many as a search re-ranks) hold 0.99 of the k
// nearest by a scan of the graph's own vectors, or the first at which `base` scaled costs as much as
// the scan (ann_prefers_exact_scan with `scan_per_candidate`; the searches then scan).
inline constexpr size_t kAnnScaleProbeK = 10;
size_t ann_breadth_scale(const HnswGraph& graph, const AnnBreadth& base, size_t scan_per_candidate, unsigned threads);

// The k nearest of `n` vectors (512 values each, with their squared lengths) to a query, by cosine
// distance, nearest first (ties by position): pairs of distance and position. Runs on `threads`.
std::vector<std::pair<float, uint32_t>> exact_nearest(const float* vectors, const double* norms2, size_t n,
                                                      const float* query, size_t k, unsigned threads);

// Reads the exact vectors of files as an index holds them (whitened for the whitened index): 512
// values for ids[i] at out + 512·i, found[i] = 0 where the file has none. The graph keeps its vectors
// in 8-bit steps; its candidates are re-ranked by these.
using AnnVectorSource = std::function<void(const std::vector<int64_t>& ids, float* out, char* found)>;

// The catalogue's stored embeddings (whitened by `whiten` when given) as an index's exact vectors.
AnnVectorSource catalogue_vector_source(std::shared_ptr<Database> db, std::shared_ptr<const WhitenParams> whiten);

struct AnnBuildOptions {
  // Where the graph is saved once built and looked for before building ("<stem>.tag" names the
  // catalogue it was built from, the file ids of its entries and the graph file beside it); empty:
  // never saved or loaded.
  std::filesystem::path graph_file;
  // The catalogue's identity (its random id): a saved graph of another catalogue, or of this file
  // recreated, is never used. Empty: no graph is saved or loaded.
  std::string catalogue_id;
  unsigned threads = 0;     // 0: the pool's thread count
  bool background = true;   // build on a background thread (searches scan meanwhile); else before returning
  size_t capacity = 0;      // entries planned for before the graph grows; 0: the row count plus headroom
  std::function<void()> before_graph;  // runs on the building thread before the graph work (tests)
  bool exact_when_cheaper = true;      // false: every search goes through the graph (tests of the graph)
  // Where re-ranking reads exact vectors; none: the index keeps a float copy of every vector.
  AnnVectorSource vectors;
  // The saved graph whose loading began earlier (preload_saved_graph); none: the build loads it.
  std::function<std::optional<SavedGraph>()> saved_graph;
  // The candidate list of a search per neighbour asked and at least, and the streamed distances a
  // graph candidate costs against the scan (ann_search_breadth, ann_prefers_exact_scan); tests lower
  // them to reach the rules that large graphs follow with a few thousand entries.
  size_t ef_per_neighbour = kAnnEfPerNeighbour;
  size_t min_ef = kAnnMinEf;
  size_t scan_per_candidate = kAnnExactScanPerCandidate;
};

// Starts loading the saved graph that `options` name on a background thread, so that it is read from
// disk while the rows are; the build then takes it from there. `rows`: the rows expected (the graph's
// room); `whiten`: the table of a whitened index.
void preload_saved_graph(AnnBuildOptions& options, const WhitenParams* whiten, size_t rows);

class AnnIndex {
 public:
  // An empty index; its graph is made by the first insert.
  AnnIndex();
  virtual ~AnnIndex();
  AnnIndex(const AnnIndex&) = delete;
  AnnIndex& operator=(const AnnIndex&) = delete;

  // At most min(limit, 10000) hits, nearest first. A query of any length but 512 finds nothing.
  virtual std::vector<AnnHit> search(const std::vector<float>& query, size_t limit) const;
  // The graph's own k nearest with candidate list ef, re-ranked by the exact vectors (benchmarks
  // choose the breadth with it); empty while the searches scan.
  std::vector<AnnHit> search_graph(const std::vector<float>& query, size_t k, size_t ef) const;
  // Adds one vector (already whitened for a whitened index) under the next entry; a vector of any
  // length but 512 is ignored. The graph grows when it is full.
  void insert(int64_t file_id, const std::vector<float>& vector);

  size_t size() const;
  // Bytes the index holds in memory: the graph (vectors, links, labels) or the rows it scans, the
  // ids, and the float copy of the vectors when it has no source for them.
  size_t memory_bytes() const;
  size_t capacity() const;  // entries the graph holds before it grows; 0 without a graph
  enum class GraphSource { None, Built, Loaded };
  // How the graph in use was made; None while the searches scan (building, or the build failed).
  GraphSource graph_source() const;
  bool graph_ready() const { return graph_source() != GraphSource::None; }
  // Waits until a background build has ended (with its graph in use, or failed) and no measurement of
  // the breadth factor runs.
  void wait_for_graph() const;
  // The factor on the search breadth in use (ann_breadth_scale). Measured before a built or loaded
  // graph is used, and again in the background as inserts grow the graph: past the size at which the
  // scan is as cheap as the base breadth, then at each doubling; searches keep the old factor meanwhile.
  size_t breadth_scale() const;
  // What the last graph build did, once it has ended: seconds spent loading the saved graph (waiting
  // for it when its load began earlier) and checking it (0 when none was usable), inserting entries,
  // saving; and the number of entries it inserted.
  struct BuildStats {
    double load_seconds = 0, insert_seconds = 0, save_seconds = 0;
    double measure_seconds = 0;  // measuring the breadth factor before the graph was used
    size_t inserted = 0;
    size_t breadth_scale = 1;  // the factor on the search breadth measured for the graph (ann_breadth_scale)
  };
  BuildStats build_stats() const;

  struct State;

 private:
  friend struct AnnIndexBuilder;
  std::shared_ptr<State> state_;
};

// A new index over the catalogue's embedded rows, whitened by `whiten` when given. It answers
// searches when this returns; its graph follows as `options` say. Throws DbError when the rows
// cannot be read.
std::shared_ptr<AnnIndex> build_ann_index(Database& db, const WhitenParams* whiten, AnnBuildOptions options);
// The options of an index over the catalogue: its graph saved in the catalogue's index folder under
// the catalogue's id, built in the background.
AnnBuildOptions catalogue_build_options(Database& db, bool whitened);
// build_ann_index with catalogue_build_options.
std::shared_ptr<AnnIndex> build_ann_index(Database& db, const WhitenParams* whiten);
std::shared_ptr<AnnIndex> build_ann_index_from_rows(EmbeddingRows rows, const WhitenParams* whiten,
                                                    AnnBuildOptions options);

// Whitens the vector when a table is given and adds it; a vector of any length but 512 is ignored.
void ann_index_insert(AnnIndex& index, int64_t file_id, const std::vector<float>& vector, const WhitenParams* whiten);

inline std::vector<AnnHit> ann_index_search(const AnnIndex& index, const std::vector<float>& query, size_t limit) {
  return index.search(query, limit);
}

}  // namespace kolvanet
