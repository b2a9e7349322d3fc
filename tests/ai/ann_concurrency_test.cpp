// Searches and inserts on one index from several threads, while its graph is built and after; run
// under ThreadSanitizer by the build-tsan configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ai/ann_fixture.h"

namespace kolvanet {
namespace {

TEST(AnnConcurrency, SearchesAndInsertsDuringAndAfterTheBuild) {
  constexpr size_t kRows = 1500, kInserts = 300, kLater = 100;
  const auto vectors = test::clustered_vectors(kRows + kInserts + kLater, 20, 21);
  test::Gate gate;
  AnnBuildOptions options;
  options.threads = 3;
  options.capacity = kRows + 10;  // the inserts after the build make the graph grow
  options.before_graph = gate.hook();
  options.exact_when_cheaper = false;  // the graph's searches meet the inserts
  auto index = build_ann_index_from_rows(test::rows_of({vectors.begin(), vectors.begin() + kRows}), nullptr, options);

  std::atomic<bool> stop{false};
  std::atomic<size_t> bad{0};
  std::vector<std::thread> searchers;
  for (int t = 0; t < 3; ++t) {
    searchers.emplace_back([&, t] {
      for (size_t q = size_t(t); !stop; q = (q + 7) % vectors.size()) {
        const auto hits = index->search(vectors[q], 25);
        for (size_t i = 0; i < hits.size(); ++i)
          if (hits[i].file_id < 1 || hits[i].file_id > int64_t(vectors.size()) ||
              (i > 0 && hits[i - 1].similarity < hits[i].similarity))
            ++bad;
      }
    });
  }
  for (size_t i = kRows; i < kRows + kInserts; ++i) {
    if (i == kRows + kInserts / 3) gate.open();  // the build runs beside the rest of the inserts
    index->insert(int64_t(i + 1), vectors[i]);
  }
  index->wait_for_graph();
  for (size_t i = kRows + kInserts; i < vectors.size(); ++i) index->insert(int64_t(i + 1), vectors[i]);
  stop = true;
  for (auto& t : searchers) t.join();

  EXPECT_EQ(bad.load(), 0u);
  EXPECT_EQ(index->graph_source(), AnnIndex::GraphSource::Built);
  EXPECT_EQ(index->size(), vectors.size());
  EXPECT_GE(index->capacity(), vectors.size());
  EXPECT_GE(test::self_found(*index, vectors, 0, kRows, 11), 0.95);
  EXPECT_GE(test::self_found(*index, vectors, kRows, vectors.size(), 3), 0.95);  // inserted during and after
}

}  // namespace
}  // namespace kolvanet
