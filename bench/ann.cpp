// Times the nearest-neighbour index on seeded unit vectors of 512 values, clustered as picture
// embeddings are: the graph build on the pool threads, single inserts, recall against the exact scan,
// query times next to the exact scan's (and next to a plain pass over the same memory, the scan's
// floor), memory per vector, loading the saved graph, and how soon a load from a catalogue answers.
// Stock hnswlib (its own inner-product space in 32-bit sums, its own parallel insertion) builds and
// searches the same vectors as the reference.
//
//   bench_ann [vectors] [folder]   (default 100000 and a new temporary folder)
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

// hnswlib's header defines functions and variables at namespace scope, and the index's own source
// includes it too: renamed here.
#define cpuid bench_cpuid
// The renames have to stand before the include below, so that the header's definitions and its own
// calls to them change together. Two sources that define the same external names would clash when
// they are linked into one program.
#define xgetbv bench_xgetbv
#define AVXCapable bench_AVXCapable
#define AVX512Capable bench_AVX512Capable
#define InnerProductSIMD16Ext bench_InnerProductSIMD16Ext
#define InnerProductSIMD4Ext bench_InnerProductSIMD4Ext
#define InnerProductDistanceSIMD16Ext bench_InnerProductDistanceSIMD16Ext
#define InnerProductDistanceSIMD4Ext bench_InnerProductDistanceSIMD4Ext
#define L2SqrSIMD16Ext bench_L2SqrSIMD16Ext
#include <hnswlib/hnswlib.h>

#include "ai/ann_index.h"
#include "base/background.h"
#include "base/parallel.h"
#include "bench_util.h"
#include "../tests/ai/clustered_embeddings.h"
#include "db/database.h"
#include "db/schema.h"
#include "db/sqlite.h"

using namespace kolvanet;
using bench::Clock;
using bench::ms_since;
using bench::percentile;
using bench::seconds_since;
namespace fs = std::filesystem;

namespace {

constexpr size_t D = kEmbeddingDim;
constexpr size_t kQueries = 1000;       // held-out vectors used as queries
// Queries 0 up to this number get a list of exact answers in main. The breadth sweep reads the
// first 100 of those lists, so the value has to stay between 100 and kQueries.
constexpr size_t kRecallQueries = 200;  // of them, compared with the exact scan

// Processor time of the whole process, to tell work from waiting on a shared machine.
double rss_bytes() {
  // The second figure in statm is the number of resident pages; times the page size it gives
  // bytes, so 1,000 pages of 4,096 bytes answer 4,096,000. If the file cannot be read, both
  // numbers stay 0 and so does the answer.
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE));
}

// Copies the first n vectors into rows of their own, which the build can take over while the
// caller keeps its vectors for the scans. Row i gets id i + 1, the numbering that the exact
// answers and the catalogue use too; recall compares ids, so all of them must change together.
EmbeddingRows rows_of(const std::vector<float>& vectors, size_t n) {
  EmbeddingRows rows;
  rows.ids.resize(n);
  for (size_t i = 0; i < n; ++i) rows.ids[i] = int64_t(i + 1);
  rows.vectors.assign(vectors.begin(), vectors.begin() + n * D);
  return rows;
}

// Copies query q out of the flat array: with 512 values each, query 2 is the values 1024 to 1535.
std::vector<float> query(const std::vector<float>& queries, size_t q) {
  return {queries.begin() + q * D, queries.begin() + (q + 1) * D};
}

double median(std::vector<double> v) { return bench::percentile(std::move(v), 0.5); }

// All three are medians in milliseconds; floor is the read-only pass, to show how much of a scan
// is memory traffic.
struct ScanTimes {
  double k50 = 0, k1000 = 0, floor = 0;
};

// Exact scan times (median of 21 queries) and a plain read of the same memory on the same threads.
ScanTimes time_scan(const std::vector<float>& vectors, const std::vector<double>& norms, size_t n,
                    const std::vector<float>& queries, unsigned threads) {
  ScanTimes t;
  for (size_t k : {size_t(50), size_t(1000)}) {
    std::vector<double> ms;
    for (size_t q = 0; q < 21; ++q) {
      auto t0 = Clock::now();
      auto near = exact_nearest(vectors.data(), norms.data(), n, queries.data() + q * D, k, threads);
      ms.push_back(ms_since(t0));
      // With fewer than k vectors the scan cannot fill its answer. That is reported on stderr and
      // the timing goes on.
      if (near.size() != k) std::fprintf(stderr, "scan answered %zu\n", near.size());
    }
    (k == 50 ? t.k50 : t.k1000) = median(ms);
  }
  std::vector<double> ms;
  std::vector<double> sums(threads);
  for (int rep = 0; rep < 21; ++rep) {
    auto t0 = Clock::now();
    // Rounded up so that a last, partly filled piece is read as well: 100,000 vectors make 98
    // pieces, the last one holding 100,000 - 97 * 1,024 = 672 vectors.
    const size_t pieces = (n + 1023) / 1024;
    parallel_for(pieces, threads, [&](size_t p, unsigned w) {
      const float* v = vectors.data() + p * 1024 * D;
      const size_t count = std::min<size_t>(1024, n - p * 1024) * D;
      // Sixteen running sums let the compiler add whole vector registers at once, so that reading
      // memory and not adding sets the pace. The count is a multiple of 512 and therefore of 16,
      // which is why no remainder loop follows.
      float acc[16] = {};
      for (size_t i = 0; i < count; i += 16)
        for (size_t j = 0; j < 16; ++j) acc[j] += v[i + j];
      // Each worker adds to its own slot, so no lock is needed. The totals land outside the
      // lambda, which gives the reads a result.
      for (float a : acc) sums[w] += a;
    });
    ms.push_back(ms_since(t0));
  }
  t.floor = median(ms);
  return t;
}

// Recalls are fractions from 0 to 1. The times are means per query, unlike the medians of the
// scan.
struct QueryStats {
  double recall10 = 0, recall1000 = 0, ms50 = 0, ms1000 = 0;
};

// Takes the search as a function so that our index and the reference are measured in the same way.
// The function must answer ids counted from 1, nearest first, and truth needs a list for each of
// the first kRecallQueries queries, with ten ids at the least.
QueryStats measure_queries(const std::function<std::vector<int64_t>(const std::vector<float>&, size_t)>& search,
                           const std::vector<std::vector<int64_t>>& truth, const std::vector<float>& queries) {
  QueryStats s;
  size_t found10 = 0, found1000 = 0, asked1000 = 0;
  for (size_t q = 0; q < kRecallQueries; ++q) {
    const auto qv = query(queries, q);
    const auto& exact = truth[q];
    auto hits = search(qv, 50);
    // recall@10 is taken from the first ten hits of a k = 50 search, so the order of the answer
    // matters: a true neighbour at place 11 does not count. Nine true ones among the ten give 0.9
    // for that query.
    for (size_t i = 0; i < 10 && i < hits.size(); ++i) found10 += std::count(exact.begin(), exact.begin() + 10, hits[i]);
    hits = search(qv, 1000);
    // Sorted in a copy, because binary_search needs ids in ascending order while the truth list
    // must keep its nearest-first order for the ten above.
    std::vector<int64_t> sorted_exact(exact.begin(), exact.end());
    std::sort(sorted_exact.begin(), sorted_exact.end());
    for (int64_t id : hits) found1000 += std::binary_search(sorted_exact.begin(), sorted_exact.end(), id);
    // Counts the ids the exact scan really gave, so that a set of fewer than 1,000 vectors can
    // still reach a recall of 1.
    asked1000 += exact.size();
  }
  s.recall10 = double(found10) / (10.0 * kRecallQueries);
  s.recall1000 = double(found1000) / double(asked1000);
  // The timing is a pass of its own over all the held-out queries, so the recall bookkeeping above
  // stays out of it. Copying the query and collecting the ids are included, for both indexes
  // alike.
  for (size_t k : {size_t(50), size_t(1000)}) {
    auto t0 = Clock::now();
    for (size_t q = 0; q < kQueries; ++q) search(query(queries, q), k);
    (k == 50 ? s.ms50 : s.ms1000) = ms_since(t0) / kQueries;
  }
  return s;
}

// A catalogue whose files 1 … n hold the vectors as embeddings with status 'done'.
void fill_catalogue(Database& db, const std::vector<float>& vectors, size_t n) {
  auto w = db.write_lock();
  Connection& c = *w;
  // One transaction for each 10,000 rows spares a commit per row and bounds the size of a single
  // transaction. For n = 25,000 the batches start at 0, 10,000 and 20,000, and the last holds
  // 5,000 rows.
  for (size_t base = 0; base < n; base += 10000) {
    in_transaction(c, [&] {
      for (size_t i = base; i < std::min(n, base + 10000); ++i) {
        auto st = c.prepare(
            "INSERT INTO files (id, file_path, file_name, file_size, file_type, source, embedding, embedding_status) "
            "VALUES (?1, ?2, 'IMG.jpg', 1000, 'image', 'C盘', ?3, 'done')");
        // Declared outside the bind call so that the bytes live until the statement has run.
        const std::string blob = embedding_to_blob(std::span<const float>(vectors.data() + i * D, D));
        st.bind(1, int64_t(i + 1)).bind(2, "/photos/" + std::to_string(i) + ".jpg").bind_blob(3, blob.data(), blob.size());
        st.run();
      }
    });
  }
}

// A missed target is only printed; it does not change the exit status of the program.
void verdict(const char* what, bool ok, const std::string& detail) {
  std::printf("  %-52s %s  (%s)\n", what, ok ? "MET" : "MISSED", detail.c_str());
}

// The format may use one or two floating-point conversions, as an unneeded second value is
// ignored. Text beyond 127 characters is cut off.
std::string fmt(const char* f, double a, double b = 0) {
  char text[128];
  std::snprintf(text, sizeof text, f, a, b);
  return text;
}

}  // namespace

// The stages build on each other. The full graph is built and saved under a folder, measured,
// dropped and loaded again, then the catalogue in that folder is loaded with the same saved graph.
// The reference comes last and reuses the vectors and exact answers, and the verdicts read figures
// from all the stages.
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const size_t n = argc > 1 ? std::stoul(argv[1]) : 100000;
  fs::path folder;
  if (argc > 2) {
    folder = argv[2];
    fs::create_directories(folder);
  } else {
    // mkdtemp writes the final name over the X characters in place, so it needs a string of its
    // own that may be changed.
    std::string tmpl = (fs::temp_directory_path() / "kolvanet-bench-ann-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    folder = tmpl;
  }
  const unsigned threads = pool_thread_count();
  std::printf("%zu clustered unit vectors of %zu values, %u pool threads (%u processors), folder %s\n", n, D, threads,
              available_cpus(), folder.c_str());

  auto t0 = Clock::now();
  // Vectors and queries come from one call and are split afterwards, so that the queries fall into
  // the same clusters without being in the index. There is about one cluster for 125 vectors: 800
  // for 100,000, and never fewer than 8.
  const auto all = test::clustered_embeddings(n + kQueries, std::max<size_t>(n / 125, 8), 2024);
  const std::vector<float> vectors(all.begin(), all.begin() + n * D);
  const std::vector<float> queries(all.begin() + n * D, all.end());
  std::vector<double> norms(n);
  // These are the products of each vector with itself, no root taken. They are worked out once
  // here because every exact scan below needs them.
  for (size_t i = 0; i < n; ++i) norms[i] = embedding_dot(vectors.data() + i * D, vectors.data() + i * D);
  std::printf("generated in %.1f s\n\n", seconds_since(t0));

  // The exact answers for the recall queries.
  std::vector<std::vector<int64_t>> truth(kRecallQueries);
  // The scan answers row numbers from 0; adding 1 turns them into the ids of rows_of. The lists
  // keep the scan's order, since later steps take the first 10 or the first k of them.
  for (size_t q = 0; q < kRecallQueries; ++q)
    for (const auto& [d, i] : exact_nearest(vectors.data(), norms.data(), n, queries.data() + q * D, 1000, threads))
      truth[q].push_back(int64_t(i) + 1);

  std::printf("exact scan (median of 21)             k=50 ms   k=1000 ms   read-only pass ms (floor)\n");
  const ScanTimes scan_pool = time_scan(vectors, norms, n, queries, threads);
  std::printf("  %u threads                          %9.2f   %9.2f   %9.2f\n", threads, scan_pool.k50, scan_pool.k1000,
              scan_pool.floor);
  const ScanTimes scan4 = time_scan(vectors, norms, n, queries, 4);
  std::printf("  4 threads                           %9.2f   %9.2f   %9.2f\n", scan4.k50, scan4.k1000, scan4.floor);
  const ScanTimes scan1 = time_scan(vectors, norms, n, queries, 1);
  std::printf("  1 thread                            %9.2f   %9.2f   %9.2f\n\n", scan1.k50, scan1.k1000, scan1.floor);

  // Growth: a tenth of the vectors first.
  if (n >= 20000) {
    AnnBuildOptions o;
    // The clock is read right after the call, so the build has to run inside it and not behind it.
    o.background = false;
    auto t = Clock::now();
    auto small = build_ann_index_from_rows(rows_of(vectors, n / 10), nullptr, o);
    const double s = seconds_since(t);
    std::printf("graph build, %zu vectors: %.1f s, %.0f inserts/s\n", n / 10, s, double(n / 10) / s);
  }

  // The graph, built and saved beside a catalogue-to-be.
  AnnBuildOptions options;
  {
    // The catalogue is opened only to learn the graph's file name and the catalogue's id. The same
    // options serve the build and the later load, and the catalogue stage opens the same folder,
    // so the saved graph belongs to what it finds there.
    auto db = Database::open(folder);
    options.graph_file = ann_graph_file(*db, false);
    options.catalogue_id = catalogue_id(*db->conn());
  }
  fs::create_directories(options.graph_file.parent_path());
  // An earlier run in the same folder may have left a saved graph. The next call is timed as a
  // build, so it must not find one to take up.
  fs::remove(fs::path(options.graph_file.string() + ".tag"));
  // Gives freed heap pages back to the system before the first reading. Otherwise the graph could
  // settle in pages already counted as resident, and its growth would come out too small.
  malloc_trim(0);
  const double rss_before = rss_bytes();
  options.background = false;
  options.exact_when_cheaper = false;  // the graph's own answers are measured here
  t0 = Clock::now();
  double cpu0 = bench::cpu_seconds(RUSAGE_SELF);
  auto index = build_ann_index_from_rows(rows_of(vectors, n), nullptr, options);
  const double build_total = seconds_since(t0), build_cpu = bench::cpu_seconds(RUSAGE_SELF) - cpu0;
  malloc_trim(0);
  // The rows handed to the build (made after the first reading) are freed once the graph is in use.
  const double graph_bytes = rss_bytes() - rss_before;
  const auto stats = index->build_stats();
  std::printf("graph build, %zu vectors: %.1f s (inserting %.1f s, %.0f inserts/s; saving %.2f s); processor time %.0f s, "
              "%.1f of %u threads busy on average\n",
              n, build_total, stats.insert_seconds, double(n) / stats.insert_seconds, stats.save_seconds, build_cpu,
              build_cpu / build_total, threads);
  const double per_vector = graph_bytes / double(n);
  std::printf("memory of the graph: %.0f MB, %.0f bytes per vector (resident; the vector itself is 2,048)\n",
              graph_bytes / 1e6, per_vector);

  // Holds index by reference, so it may be called only until index is reset.
  auto ours = [&](const std::vector<float>& q, size_t k) {
    std::vector<int64_t> ids;
    for (const auto& h : index->search(q, k)) ids.push_back(h.file_id);
    return ids;
  };
  const QueryStats graph = measure_queries(ours, truth, queries);
  std::printf("graph queries (1 thread):  k=50 %.3f ms, k=1000 %.3f ms; recall@10 %.4f, recall@1000 %.4f\n", graph.ms50,
              graph.ms1000, graph.recall10, graph.recall1000);

  // The breadth each k needs: recall@k of the graph and its time against the exact scan's, for
  // candidate lists of a few multiples of k (the index uses kAnnEfPerNeighbour · k, at least kAnnMinEf,
  // and the exact scan where ann_prefers_exact_scan says it costs less).
  std::printf("breadth sweep (100 queries, 1 thread): k, ef, recall@k, graph ms; exact scan ms on %u threads\n", threads);
  for (size_t k : {size_t(10), size_t(50), size_t(150), size_t(300), size_t(600), size_t(1000)}) {
    std::vector<double> exact_ms;
    for (size_t q = 0; q < 20; ++q) {
      auto t = Clock::now();
      exact_nearest(vectors.data(), norms.data(), n, queries.data() + q * D, k, threads);
      exact_ms.push_back(ms_since(t));
    }
    std::sort(exact_ms.begin(), exact_ms.end());
    // A small k needs a candidate list many times its size, so k = 10 tries lists of 100 to 1,600,
    // while k = 1000 tries 1,000 to 10,000.
    const std::vector<size_t> mults =
        k == 10 ? std::vector<size_t>{10, 20, 40, 80, 160} : std::vector<size_t>{1, 2, 4, 6, 10};
    for (size_t mult : mults) {
      // For k = 50 the multiples 1 and 2 both end at 100.
      const size_t ef = std::max<size_t>(mult * k, 100);  // below the index's floor too
      size_t found = 0;
      auto t = Clock::now();
      for (size_t q = 0; q < 100; ++q) {
        // Asks the graph directly, so that its recall shows even for a k where the index itself
        // would choose the scan.
        const auto hits = index->search_graph(query(queries, q), k, ef);
        // The first k entries of the truth list are the exact answer for this k, which holds as
        // long as the list was made for the largest k here, 1,000.
        std::vector<int64_t> exact(truth[q].begin(), truth[q].begin() + k);
        std::sort(exact.begin(), exact.end());
        for (const auto& h : hits) found += std::binary_search(exact.begin(), exact.end(), h.file_id);
      }
      const double ms = ms_since(t) / 100;
      std::printf("  k %4zu ef %5zu: recall %.4f, graph %.3f ms; exact %.3f ms%s\n", k, ef, double(found) / (100.0 * k),
                  ms, exact_ms[exact_ms.size() / 2],
                  ann_prefers_exact_scan(n, ann_search_breadth(k)) && mult == kAnnEfPerNeighbour ? " (the index scans)" : "");
    }
  }

  // Single inserts, as the embedding worker makes them.
  {
    // These ids start at n + 1, above the ones built, and the inserts come after the recall
    // figures, which therefore describe the graph of n vectors alone.
    const auto extra = test::clustered_embeddings(2000, std::max<size_t>(n / 125, 8), 7);
    auto t = Clock::now();
    for (size_t i = 0; i < 2000; ++i)
      index->insert(int64_t(n + 1 + i), std::vector<float>(extra.begin() + i * D, extra.begin() + (i + 1) * D));
    const double s = seconds_since(t);
    std::printf("single inserts into the graph of %zu: %.0f inserts/s (%.2f ms each)\n", n, 2000 / s, s * 1000 / 2000);
  }
  const auto built_answer = ours(query(queries, 0), 50);
  // Frees the built graph before the load, so that two full graphs are not held at once.
  index.reset();

  // Loading the saved graph instead of building it.
  t0 = Clock::now();
  // The time includes copying the rows, as the build's time did; at 100,000 vectors of 2,048 bytes
  // that is about 205 MB.
  auto loaded = build_ann_index_from_rows(rows_of(vectors, n), nullptr, options);
  const double load_total = seconds_since(t0);
  const auto load_stats = loaded->build_stats();
  std::printf("saved graph: %s in %.2f s (reading and checking the file %.2f s)\n",
              loaded->graph_source() == AnnIndex::GraphSource::Loaded ? "loaded" : "NOT LOADED", load_total,
              load_stats.load_seconds);
  const bool same = built_answer == [&] {
    std::vector<int64_t> ids;
    for (const auto& h : loaded->search(query(queries, 0), 50)) ids.push_back(h.file_id);
    return ids;
  }();
  std::printf("loaded graph answers as the built one: %s\n", same ? "yes" : "NO");
  loaded.reset();

  // A load from the catalogue: rows read, (whitened,) scanned at once; the raw graph then comes from
  // the saved file, the whitened one is built.
  double first_answer_raw = 0, first_answer_whitened = 0, raw_graph_ready = 0;
  {
    auto db = Database::open(folder);
    // A folder kept from an earlier run already has its rows and is not filled again, so it should
    // be reused with the same number of vectors.
    if (db->conn()->query_int64_or(0, "SELECT COUNT(*) FROM files") == 0) {
      t0 = Clock::now();
      fill_catalogue(*db, vectors, n);
      std::printf("\ncatalogue of %zu embedded files written in %.1f s\n", n, seconds_since(t0));
    }
    // Both figures count from this moment: the first answer includes reading the rows and one
    // search, and the graph's time includes the first answer.
    t0 = Clock::now();
    auto raw = build_ann_index(*db, nullptr);
    auto hits = raw->search(query(queries, 1), 50);
    first_answer_raw = seconds_since(t0);
    raw->wait_for_graph();
    raw_graph_ready = seconds_since(t0);
    std::printf("raw index from the catalogue: first answer (%zu hits, exact scan) after %.2f s; saved graph %s after %.2f s\n",
                hits.size(), first_answer_raw,
                raw->graph_source() == AnnIndex::GraphSource::Loaded ? "in use" : "NOT LOADED", raw_graph_ready);
    // A dense table near the identity: other cells lie within 0.05 of zero, the diagonal within
    // 0.05 of one. Only times are taken from this index, no recall, so the table has to cost as
    // much as a full one but need not whiten anything. The fixed seed keeps it the same from run
    // to run.
    WhitenParams table;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    table.mean.resize(D);
    table.matrix.resize(D * D);
    for (auto& f : table.mean) f = u(rng);
    for (auto& f : table.matrix) f = u(rng);
    // The matrix is stored flat, so the diagonal cell of row i is at i * D + i: row 2 has it at
    // 1,026.
    for (size_t i = 0; i < D; ++i) table.matrix[i * D + i] += 1.0f;
    AnnBuildOptions whitened_options;
    whitened_options.graph_file = ann_graph_file(*db, true);
    whitened_options.catalogue_id = catalogue_id(*db->conn());
    t0 = Clock::now();
    const double cpu1 = bench::cpu_seconds(RUSAGE_SELF);
    auto whitened = build_ann_index(*db, &table, whitened_options);
    // The query has to go through the same table as the rows; an unwhitened query would be
    // compared in a different space.
    hits = whitened->search(whiten_embedding(table, query(queries, 1)), 50);
    first_answer_whitened = seconds_since(t0);
    const double whiten_cpu = bench::cpu_seconds(RUSAGE_SELF) - cpu1;
    std::printf("whitened index from the catalogue: first answer (%zu hits, exact scan) after %.2f s, processor time %.2f s "
                "(its graph builds behind)\n",
                hits.size(), first_answer_whitened, whiten_cpu);
    whitened.reset();  // stops the build at its next entry
    // Waits for the stopped build to end before its tag is removed and before the reference is
    // timed, which would otherwise share the processors with it.
    wait_for_background_jobs(std::chrono::minutes(5));
    fs::remove(folder / "ann-whitened.tag");
  }

  // Stock hnswlib on the same vectors: 32-bit inner products, its own parallel insertion.
  std::printf("\nreference: stock hnswlib (inner-product space, M 32, ef_construction 200), %u threads\n", threads);
  {
    // Declared before the index because hnswlib keeps pointers into the space, which must
    // therefore be destroyed after it.
    hnswlib::InnerProductSpace space(D);
    malloc_trim(0);
    const double before = rss_bytes();
    auto stock = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, n, kAnnMaxConnections, kAnnEfConstruction);
    t0 = Clock::now();
    const double cpu2 = bench::cpu_seconds(RUSAGE_SELF);
    // The first vector goes in alone and gives the graph its entry point before the threads start;
    // the shared counter therefore begins at 1.
    stock->addPoint(vectors.data(), 0);
    std::atomic<size_t> next{1};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        // The atomic increment hands each row to exactly one thread. Each thread stops at its
        // first number past the end, so with 4 threads and n = 100,000 the counter finishes at
        // 100,004.
        for (size_t i; (i = next++) < n;) stock->addPoint(vectors.data() + i * D, i);
      });
    for (auto& t : pool) t.join();
    const double s = seconds_since(t0), stock_cpu = bench::cpu_seconds(RUSAGE_SELF) - cpu2;
    const double bytes = rss_bytes() - before;
    std::printf("  build %.1f s, %.0f inserts/s, processor time %.0f s; %.0f bytes per vector\n", s, double(n) / s,
                stock_cpu, bytes / double(n));
    auto search = [&](const std::vector<float>& q, size_t k) {
      // k = 50 gives a list of 100. For k = 1000 the formula stops at 500, but hnswlib searches
      // with the larger of this value and k, so 1,000 is used.
      stock->setEf(std::min<size_t>(std::max<size_t>(2 * k, 50), 500));  // single-threaded here
      std::vector<int64_t> ids;
      for (const auto& [d, label] : stock->searchKnnCloserFirst(q.data(), k)) ids.push_back(int64_t(label) + 1);
      return ids;
    };
    const QueryStats r = measure_queries(search, truth, queries);
    std::printf("  queries: k=50 %.3f ms, k=1000 %.3f ms; recall@10 %.4f, recall@1000 %.4f\n", r.ms50, r.ms1000,
                r.recall10, r.recall1000);
    // The first ratio uses the inserting alone, without saving; the second uses the processor time
    // of the whole build call.
    std::printf("  our build takes %.2f× stock hnswlib's time, %.2f× its processor time\n", stats.insert_seconds / s,
                build_cpu / stock_cpu);
  }

  std::printf("\nverdicts (%zu vectors)\n", n);
  verdict("recall@10 >= 0.95 at k = 50", graph.recall10 >= 0.95, fmt("%.4f", graph.recall10));
  // Compares the scan on all pool threads with a graph query on one thread: 6 ms against 0.2 ms
  // would be 30 times.
  const double speedup = scan_pool.k50 / graph.ms50;
  verdict("k = 50 graph query >= 20x faster than the exact scan", speedup >= 20,
          fmt("%.0fx: %.3f ms", speedup, graph.ms50) + fmt(" vs %.2f ms on the pool", scan_pool.k50));
  // 2.5 KB is taken as 2.5 * 1,024 = 2,560 bytes.
  verdict("memory <= 2.5 KB per vector per graph", per_vector <= 2560, fmt("%.0f bytes", per_vector));
  verdict("saved graph loads in <= 3 s", load_total <= 3, fmt("%.2f s", load_total));
  // The slower of the two loads decides.
  verdict("searches answer within 2 s of a load starting", std::max(first_answer_raw, first_answer_whitened) <= 2,
          fmt("raw %.2f s, whitened %.2f s", first_answer_raw, first_answer_whitened));
  // Only the temporary folder is deleted; a folder named on the command line keeps its catalogue
  // and saved graph for the next run.
  if (argc <= 2) fs::remove_all(folder);
  return 0;
}
