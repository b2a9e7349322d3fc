// Where the graph loses neighbours on bench_ai's vectors: our 8-bit graph against stock hnswlib on the
// float vectors (same M, ef_construction), the re-rank width, the breadth, and the cost of a scan of
// the 8-bit codes next to a graph search.
//
//   bench_recall_probe [N] [threads] [M] [efc]
#define cpuid probe_cpuid
// These renames apply only to text that follows them, so they must stay above the hnswlib include.
// The header's helpers and flags then carry names of their own in this program, apart from another
// copy compiled with the usual names.
#define xgetbv probe_xgetbv
#define AVXCapable probe_AVXCapable
#define AVX512Capable probe_AVX512Capable
#define InnerProductSIMD16Ext probe_InnerProductSIMD16Ext
#define InnerProductSIMD4Ext probe_InnerProductSIMD4Ext
#define InnerProductDistanceSIMD16Ext probe_InnerProductDistanceSIMD16Ext
#define InnerProductDistanceSIMD4Ext probe_InnerProductDistanceSIMD4Ext
#define L2SqrSIMD16Ext probe_L2SqrSIMD16Ext
#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <random>
#include <thread>

#include "ai/ann_index.h"
#include "base/parallel.h"
#include "bench_util.h"
#include "spread_embeddings.h"

using namespace kolvanet;
using bench::Clock;
using bench::ms_since;
using bench::percentile;
using bench::seconds_since;

namespace {
constexpr size_t D = kEmbeddingDim;

// The fixed seed and the draw order (mean first, then matrix) make the same transform on each run.
// Entries have variance 1/D, so multiplying by the D x D matrix keeps a vector's squared length on
// average; the mean is drawn 100 times smaller.
WhitenParams random_whitening() {
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0.f, 1.f / std::sqrt(float(D)));
  WhitenParams p;
  p.mean.resize(D);
  p.matrix.resize(D * D);
  for (auto& f : p.mean) f = 0.01f * g(rng);
  for (auto& f : p.matrix) f = g(rng);
  return p;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For an even count this takes the upper of the two middle values: with 60 samples, index 30,
  // the 31st smallest. An empty input gives 0.
  return v.empty() ? 0 : v[v.size() / 2];
}

// Truth holds row numbers from 0, while got holds ids from 1, so row 41 is looked up as 42. The
// loop runs over truth, so an id repeated in got counts once. got is taken by value because the
// binary search needs it sorted.
size_t hits_of(const std::vector<uint32_t>& truth, std::vector<int64_t> got) {
  std::sort(got.begin(), got.end());
  size_t h = 0;
  for (uint32_t t : truth) h += std::binary_search(got.begin(), got.end(), int64_t(t) + 1);
  return h;
}
}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each result as it is printed, even when the output goes to a pipe or a
  // file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const size_t n = argc > 1 ? std::stoul(argv[1]) : 200000;
  const unsigned threads = argc > 2 ? unsigned(std::stoul(argv[2])) : 4;
  // "raw" or "white" limits the run to that form of the vectors; any other value runs both.
  const std::string which = argc > 3 ? argv[3] : "both";
  const bool with_stock = argc > 4 && std::string(argv[4]) == "stock";
  const size_t stock_m = kAnnMaxConnections, stock_efc = kAnnEfConstruction;
  const bool skip_ours = false;
  constexpr size_t kQ = 60;
  std::printf("probe: %zu vectors, %u threads\n", n, threads);
  std::vector<float> raw = bench::spread_embeddings(n, 1), white;
  if (which != "raw") {
    white.resize(raw.size());
    whiten_embeddings(random_whitening(), raw.data(), white.data(), n);
    // Swapping with an empty vector gives the memory back, which clear() need not do. It must
    // follow the whitening, which reads raw.
    if (which == "white") std::vector<float>().swap(raw);
  }

  for (const bool whitened : {false, true}) {
    if ((whitened && which == "raw") || (!whitened && which == "white")) continue;
    const auto& base = whitened ? white : raw;
    const char* name = whitened ? "whitened" : "raw";
    std::vector<double> norms(n);
    // These are squared lengths, the dot product of a row with itself, with no root taken.
    for (size_t i = 0; i < n; ++i) norms[i] = embedding_dot(base.data() + i * D, base.data() + i * D);
    // The generator is seeded afresh in each pass, so raw and whitened are probed with the same
    // rows. A row may be drawn twice, and N must not be 0.
    std::mt19937 pick(17);
    std::vector<size_t> qrows(kQ);
    for (auto& r : qrows) r = pick() % n;
    std::vector<std::vector<uint32_t>> truth10(kQ), truth150(kQ);
    for (size_t q = 0; q < kQ; ++q) {
      // Queries are rows of the base itself, so a query's own row is among the candidates. The
      // printout below reads entry 149, so N must be at least 150.
      auto near = exact_nearest(base.data(), norms.data(), n, base.data() + qrows[q] * D, 150, threads);
      for (size_t i = 0; i < near.size(); ++i) {
        if (i < 10) truth10[q].push_back(near[i].second);
        truth150[q].push_back(near[i].second);
      }
      if (q == 0)
        std::printf("%s: distances of the 1st, 10th, 11th, 150th nearest: %.4f %.4f %.4f %.4f\n", name, near[1].first,
                    near[9].first, near[10].first, near[149].first);
    }

    if (!skip_ours) {
      EmbeddingRows rows;
      rows.ids.resize(n);
      for (size_t i = 0; i < n; ++i) rows.ids[i] = int64_t(i + 1);
      // The rows are copied because base is still read by the later scans; the copy is then moved
      // into the build.
      rows.vectors.assign(base.begin(), base.end());
      AnnBuildOptions o;
      o.background = false;
      o.exact_when_cheaper = true;  // search() as the commands use it; search_graph() always the graph
      o.threads = threads;
      auto t0 = Clock::now();
      auto index = build_ann_index_from_rows(std::move(rows), nullptr, o);
      std::printf("%s: our graph built in %.1f s, breadth scale %zu\n", name, seconds_since(t0),
                  index->build_stats().breadth_scale);
      for (const size_t k : {size_t(10), size_t(150), size_t(600)}) {
        size_t h = 0, total = 0;
        std::vector<double> ms;
        // Truth is worked out again for each k, since 600 goes beyond the 150 kept above. The
        // larger k use 10 queries instead of 60.
        for (size_t q = 0; q < (k == 10 ? kQ : 10); ++q) {
          std::vector<float> qv(base.begin() + qrows[q] * D, base.begin() + (qrows[q] + 1) * D);
          auto near = exact_nearest(base.data(), norms.data(), n, qv.data(), k, threads);
          std::vector<uint32_t> truth;
          for (auto& [d, id] : near) truth.push_back(id);
          auto t1 = Clock::now();
          auto hits = index->search(qv, k);
          ms.push_back(ms_since(t1));
          std::vector<int64_t> got;
          for (auto& hh : hits) got.push_back(hh.file_id);
          h += hits_of(truth, got);
          // Counting the neighbours really found keeps recall right when N is smaller than k.
          total += truth.size();
        }
        AnnBreadth b = ann_search_breadth(k);
        // b serves only the printed label and ef; the search above has already run without it.
        b.ef *= index->build_stats().breadth_scale;
        std::printf("%s search k %zu (%s, ef %zu): recall %.4f, median %.2f ms\n", name, k,
                    ann_prefers_exact_scan(n, b) ? "8-bit scan" : "graph", b.ef, double(h) / double(total), median(ms));
      }
      for (size_t ef : {size_t(1000), size_t(2000), size_t(4000), size_t(8000)}) {
        size_t h_default = 0, h_all = 0, h150 = 0;
        std::vector<double> ms, ms_all;
        for (size_t q = 0; q < kQ; ++q) {
          std::vector<float> qv(base.begin() + qrows[q] * D, base.begin() + (qrows[q] + 1) * D);
          auto t1 = Clock::now();
          auto a = index->search_graph(qv, 10, ef);
          ms.push_back(ms_since(t1));
          std::vector<int64_t> got;
          for (auto& h : a) got.push_back(h.file_id);
          h_default += hits_of(truth10[q], got);
          t1 = Clock::now();
          // Asking for ef / 2 results, 500 at ef 1000, gives one list whose first 10 and first 150
          // are both scored.
          auto b = index->search_graph(qv, ef / 2, ef);
          ms_all.push_back(ms_since(t1));
          got.clear();
          for (size_t i = 0; i < std::min<size_t>(10, b.size()); ++i) got.push_back(b[i].file_id);
          h_all += hits_of(truth10[q], got);
          got.clear();
          for (size_t i = 0; i < std::min<size_t>(150, b.size()); ++i) got.push_back(b[i].file_id);
          h150 += hits_of(truth150[q], got);
        }
        std::printf("%s ours ef %zu: recall@10 rerank 50: %.4f (%.2f ms); rerank all %zu: %.4f, recall@150 %.4f "
                    "(%.2f ms)\n",
                    name, ef, double(h_default) / (10.0 * kQ), median(ms), ef, double(h_all) / (10.0 * kQ),
                    double(h150) / (150.0 * kQ), median(ms_all));
      }
    }

    // A scan of the 8-bit codes laid out as in the graph (784-byte stride).
    {
      constexpr size_t stride = 784;
      std::vector<char> block(n * stride);
      for (size_t i = 0; i < n; ++i) {
        GraphVector g = make_graph_vector(base.data() + i * D);
        // Each code sits 260 bytes into its slot, so GraphVector may take at most 524 bytes, or
        // the last copy would run past the block.
        std::memcpy(block.data() + i * stride + 260, &g, sizeof g);
      }
      std::vector<double> ms;
      size_t h = 0;
      for (size_t q = 0; q < 20; ++q) {
        GraphVector gq = make_graph_vector(base.data() + qrows[q] * D);
        auto t1 = Clock::now();
        std::vector<std::pair<float, uint32_t>> all(n);
        // Rows go out in chunks of 1024, rounded up: 200,000 rows make 196 chunks, the last
        // holding 320. Each chunk writes only its own entries of all, so no lock is needed.
        parallel_for((n + 1023) / 1024, threads, [&](size_t c, unsigned) {
          for (size_t i = c * 1024; i < std::min(n, (c + 1) * 1024); ++i)
            all[i] = {graph_distance(&gq, block.data() + i * stride + 260), uint32_t(i)};
        });
        // Only the nearest 50 are put in order, which needs N of at least 50. The time covers
        // allocating all, the scan and this sort, but not the re-rank.
        std::partial_sort(all.begin(), all.begin() + 50, all.end());
        ms.push_back(ms_since(t1));
        // exact re-rank of the 50
        std::vector<std::pair<float, int64_t>> rr;
        for (size_t i = 0; i < std::min<size_t>(50, all.size()); ++i) {
          const float* v = base.data() + size_t(all[i].second) * D;
          rr.emplace_back(1.0f - float(embedding_dot(v, base.data() + qrows[q] * D)), int64_t(all[i].second) + 1);
        }
        std::sort(rr.begin(), rr.end());
        std::vector<int64_t> got;
        for (size_t i = 0; i < 10; ++i) got.push_back(rr[i].second);
        h += hits_of(truth10[q], got);
      }
      // The time per entry is wall time over all threads: 2 ms for 200,000 rows prints as 10 ns.
      // The 200 is 20 queries of 10 neighbours.
      std::printf("%s 8-bit scan on %u threads: %.2f ms (%.2f ns per entry), recall@10 after re-rank of 50: %.4f\n",
                  name, threads, median(ms), median(ms) * 1e6 / double(n), double(h) / 200.0);
    }

    // Stock hnswlib on the float vectors.
    if (with_stock) {
      // The graph keeps pointers into space, so space is declared first and destroyed last.
      hnswlib::InnerProductSpace space(D);
      auto stock = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, n, stock_m, stock_efc);
      auto t0 = Clock::now();
      // Row 0 goes in alone, so the threads start from a graph that already has an entry point;
      // the shared counter therefore begins at 1.
      stock->addPoint(base.data(), 0);
      std::atomic<size_t> next{1};
      std::vector<std::thread> pool;
      for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
          // The atomic increment hands each row to exactly one thread, and a thread stops once it
          // draws n or more.
          for (size_t i; (i = next++) < n;) stock->addPoint(base.data() + i * D, i);
        });
      for (auto& t : pool) t.join();
      std::printf("%s: stock hnswlib (M %zu, efc %zu) float graph built in %.1f s\n", name, stock_m, stock_efc,
                  seconds_since(t0));
      for (size_t ef : {size_t(1000), size_t(2000), size_t(4000)}) {
        stock->setEf(ef);
        size_t h = 0;
        std::vector<double> ms;
        for (size_t q = 0; q < kQ; ++q) {
          auto t1 = Clock::now();
          auto top = stock->searchKnn(base.data() + qrows[q] * D, 10);
          ms.push_back(ms_since(t1));
          std::vector<int64_t> got;
          // The queue yields the farthest result first, which is harmless because hits_of sorts.
          // Labels are row numbers, so 1 is added to match the ids it expects.
          for (; !top.empty(); top.pop()) got.push_back(int64_t(top.top().second) + 1);
          h += hits_of(truth10[q], got);
        }
        std::printf("%s stock float ef %zu: recall@10 %.4f (%.2f ms)\n", name, ef, double(h) / (10.0 * kQ), median(ms));
      }
    }
  }
  return 0;
}
