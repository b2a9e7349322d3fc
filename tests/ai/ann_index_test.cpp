// The nearest-neighbour index: its rules, its answers against brute force, growth, the build from
// the catalogue, the scan while the graph is made, and the saved graph.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "ai/ann_fixture.h"
#include "base/siphash.h"
#include "db/schema.h"

namespace kolvanet {
namespace {

using test::brute_force;
using test::ids_of;
using test::rows_of;
using test::unit_vectors;
using Source = AnnIndex::GraphSource;

AnnBuildOptions inline_build(unsigned threads = 2) {
  AnnBuildOptions o;
  o.background = false;
  o.threads = threads;
  o.exact_when_cheaper = false;  // these tests look at the graph's own answers
  return o;
}

TEST(AnnIndex, LayerCount) {
  struct Case {
    size_t n;
    int layers;
  } cases[] = {{0, 3}, {1, 3}, {20, 3}, {55, 4}, {1000000, 13}, {10000000, 16}, {size_t(1) << 40, 16}};
  for (const auto& c : cases) EXPECT_EQ(ann_layer_count(c.n), c.layers) << c.n;
}

TEST(AnnIndex, SearchBreadth) {
  struct Case {
    size_t limit, k, ef;
  } cases[] = {{0, 0, 1000}, {1, 1, 1000}, {30, 30, 1000}, {100, 100, 1000}, {101, 101, 1010}, {300, 300, 3000},
               {1000, 1000, 10000}, {20000, 10000, 100000}};
  for (const auto& c : cases) {
    const auto b = ann_search_breadth(c.limit);
    EXPECT_EQ(b.k, c.k) << c.limit;
    EXPECT_EQ(b.ef, c.ef) << c.limit;
  }
}

TEST(AnnIndex, RecallAgainstBruteForce) {
  const auto all = test::clustered_vectors(5100, 40, 11);
  const std::vector<std::vector<float>> vectors(all.begin(), all.begin() + 5000), queries(all.begin() + 5000, all.end());
  auto index = build_ann_index_from_rows(rows_of(vectors), nullptr, inline_build(4));
  ASSERT_EQ(index->graph_source(), Source::Built);
  size_t found = 0;
  for (const auto& q : queries) {
    const auto hits = index->search(q, 50);
    ASSERT_EQ(hits.size(), 50u);
    for (size_t i = 1; i < hits.size(); ++i) ASSERT_GE(hits[i - 1].similarity, hits[i].similarity);
    const auto truth = brute_force(vectors, q, 10);
    for (size_t i = 0; i < 10; ++i)
      found += std::count(truth.begin(), truth.end(), hits[i].file_id);
    // The similarity is the cosine of the two vectors.
    EXPECT_NEAR(hits[0].similarity, test::cosine(vectors[hits[0].file_id - 1], q), 1e-6);
  }
  EXPECT_GE(double(found) / (10.0 * queries.size()), 0.95);
}

TEST(AnnIndex, IdenticalAndZeroVectors) {
  auto vectors = unit_vectors(50, 3);
  vectors[20] = vectors[10];                                // files 11 and 21 share an embedding
  vectors[30] = std::vector<float>(kEmbeddingDim, 0.0f);    // file 31 has no direction
  auto index = build_ann_index_from_rows(rows_of(vectors), nullptr, inline_build());
  auto hits = index->search(vectors[10], 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(std::set<int64_t>({hits[0].file_id, hits[1].file_id}), std::set<int64_t>({11, 21}));
  EXPECT_EQ(hits[0].similarity, 1.0f);
  EXPECT_EQ(hits[1].similarity, 1.0f);
  for (const auto& h : index->search(vectors[5], 50)) {
    if (h.file_id == 31) {
      EXPECT_EQ(h.similarity, 0.0f);
    }
  }
  for (const auto& h : index->search(std::vector<float>(kEmbeddingDim, 0.0f), 50)) EXPECT_EQ(h.similarity, 0.0f);
}

TEST(AnnIndex, WrongLengthsAndEmptyIndex) {
  const auto vectors = unit_vectors(10, 4);
  auto index = build_ann_index_from_rows(rows_of(vectors), nullptr, inline_build());
  EXPECT_TRUE(index->search(std::vector<float>(511, 0.1f), 5).empty());
  EXPECT_TRUE(index->search(vectors[0], 0).empty());
  index->insert(99, std::vector<float>(256, 0.1f));
  EXPECT_EQ(index->size(), 10u);

  auto empty = build_ann_index_from_rows({}, nullptr, inline_build());
  EXPECT_TRUE(empty->search(vectors[0], 5).empty());
  EXPECT_EQ(empty->graph_source(), Source::Built);
  AnnIndex fresh;
  EXPECT_TRUE(fresh.search(vectors[0], 5).empty());
  fresh.insert(7, vectors[3]);
  ASSERT_EQ(fresh.search(vectors[3], 5).size(), 1u);
  EXPECT_EQ(fresh.search(vectors[3], 5)[0].file_id, 7);
}

TEST(AnnIndex, GrowsPastItsCapacity) {
  const auto vectors = unit_vectors(43, 5);
  auto options = inline_build();
  options.capacity = 4;
  auto index = build_ann_index_from_rows(rows_of({vectors.begin(), vectors.begin() + 3}), nullptr, options);
  EXPECT_EQ(index->capacity(), 4u);
  for (size_t i = 3; i < vectors.size(); ++i) index->insert(int64_t(i + 1), vectors[i]);
  EXPECT_EQ(index->size(), 43u);
  EXPECT_GE(index->capacity(), 43u);
  for (size_t i = 0; i < vectors.size(); ++i) {
    const auto hits = index->search(vectors[i], 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].file_id, int64_t(i + 1));
    EXPECT_EQ(hits[0].similarity, 1.0f);
  }
}

TEST(AnnIndex, BuildsFromTheCatalogue) {
  test::EmbeddingCatalogue cat;
  const auto vectors = unit_vectors(4, 6);
  const auto blob = embedding_to_blob(vectors[0]);
  const int64_t good = cat.add(vectors[0]);
  const int64_t second = cat.add(vectors[1]);
  cat.add(std::nullopt, "done");                          // no embedding stored
  cat.add(blob.substr(0, 2044), "done");                  // 511 values
  cat.add(blob.substr(0, 2047), "done");                  // not whole floats
  cat.add(blob.substr(0, 1024), "done");                  // 256 values
  cat.add(embedding_to_blob(vectors[2]), std::nullopt);   // not processed
  cat.add(embedding_to_blob(vectors[2]), "pending");
  cat.add(embedding_to_blob(vectors[2]), "failed");
  cat.add(blob, "done", /*as_text=*/true);                // not a BLOB
  const auto rows = read_embedding_rows(*cat.db);
  EXPECT_EQ(rows.ids, (std::vector<int64_t>{good, second}));

  auto index = build_ann_index(*cat.db, nullptr, inline_build());
  EXPECT_EQ(index->size(), 2u);
  EXPECT_EQ(ids_of(index->search(vectors[1], 10)), (std::vector<int64_t>{second, good}));

  // The whitened build holds whitened vectors: a whitened query finds its own file at 1.
  WhitenParams table;
  table.mean.assign(kEmbeddingDim, 0.01f);
  table.matrix.assign(kEmbeddingDim * kEmbeddingDim, 0.0f);
  for (size_t i = 0; i < kEmbeddingDim; ++i) table.matrix[i * kEmbeddingDim + (i * 7) % kEmbeddingDim] = 1.0f + i % 3;
  auto whitened = build_ann_index(*cat.db, &table, inline_build());
  const auto hits = whitened->search(whiten_embedding(table, vectors[1]), 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].file_id, second);
  EXPECT_EQ(hits[0].similarity, 1.0f);
  ann_index_insert(*whitened, 77, vectors[3], &table);
  EXPECT_EQ(whitened->search(whiten_embedding(table, vectors[3]), 1)[0].file_id, 77);

  EXPECT_EQ(ann_graph_file(*cat.db, false), catalogue_index_dir(cat.dir.path()) / "ann-raw");
  EXPECT_EQ(ann_graph_file(*cat.db, true), catalogue_index_dir(cat.dir.path()) / "ann-whitened");
}

// Several readers over id ranges write straight into one array: every usable row once, in id order,
// with its own values, whether the table holds mostly embedded rows (read straight through) or few.
TEST(EmbeddingRows, SeveralReadersKeepEveryUsableRowInOrder) {
  for (const bool sparse : {false, true}) {
    test::EmbeddingCatalogue cat;
    const auto vectors = unit_vectors(300, 5);
    std::vector<int64_t> expected;
    for (size_t i = 0; i < vectors.size(); ++i) {
      if (sparse)
        for (int j = 0; j < 3; ++j) cat.add(std::nullopt, std::nullopt);
      if (i % 7 == 3) cat.add(embedding_to_blob(vectors[i]).substr(0, 2044), "done");  // unusable: a gap
      expected.push_back(cat.add(vectors[i]));
    }
    const auto rows = read_embedding_rows(*cat.db, 64);
    ASSERT_EQ(rows.ids, expected) << sparse;
    ASSERT_EQ(rows.vectors.size(), expected.size() * kEmbeddingDim);
    for (size_t i = 0; i < vectors.size(); ++i)
      ASSERT_EQ(std::memcmp(rows.vectors.data() + i * kEmbeddingDim, vectors[i].data(), kEmbeddingDim * sizeof(float)), 0)
          << sparse << " " << i;
  }
}

// Big arrays of vectors are mapped apart from the heap: they hold what is written through growth and
// copies.
TEST(EmbeddingRows, BulkArraysHoldWhatIsWritten) {
  const size_t n = size_t(3) << 20;  // 12 MiB of floats
  EmbeddingVectors v(n);
  v.front() = 1.0f;
  v[n - 1] = 2.0f;
  v.resize(n + 5, 3.0f);
  const EmbeddingVectors copy = v;
  EXPECT_EQ(copy.front(), 1.0f);
  EXPECT_EQ(copy[n - 1], 2.0f);
  EXPECT_EQ(copy.back(), 3.0f);
  EmbeddingVectors small(10, 4.0f);  // from the heap
  EXPECT_EQ(small[9], 4.0f);
}

// The whitened build whitens the rows while they are read; it holds what whitening the rows read
// first would give (compared through the exact scan, held by the gates).
TEST(AnnIndex, WhitensRowsAsTheyAreRead) {
  test::EmbeddingCatalogue cat;
  const auto vectors = test::clustered_vectors(2500, 20, 9);
  {
    auto w = cat.db->write_lock();
    Transaction t(*w);
    for (const auto& v : vectors) {
      const std::string blob = embedding_to_blob(v);
      w->prepare("INSERT INTO files (file_path, file_name, file_size, file_type, source, embedding, embedding_status) "
                 "VALUES (?1, 'p.jpg', 1, 'image', 'C盘', ?2, 'done')")
          .bind(1, "/p/" + std::to_string(++cat.rows))
          .bind_blob(2, blob.data(), blob.size())
          .run();
    }
    t.commit();
  }
  const WhitenParams table = test::random_whiten_table(4);
  test::Gate gate;
  AnnBuildOptions options;
  options.threads = 3;
  options.before_graph = gate.hook();
  auto piped = build_ann_index(*cat.db, &table, options);
  auto plain = build_ann_index_from_rows(read_embedding_rows(*cat.db), &table, options);
  EXPECT_EQ(piped->size(), 2500u);
  for (size_t q = 0; q < vectors.size(); q += 97) {
    const auto query = whiten_embedding(table, vectors[q]);
    const auto a = piped->search(query, 20), b = plain->search(query, 20);
    ASSERT_EQ(ids_of(a), ids_of(b)) << q;
    EXPECT_EQ(a[0].similarity, 1.0f);
  }
  gate.open();
  piped->wait_for_graph();
  plain->wait_for_graph();
}

// While the graph is made the searches are answered by the exact scan, inserts included; the graph
// then takes over with every entry.
TEST(AnnIndex, ScansWhileTheGraphIsBuilt) {
  const auto vectors = unit_vectors(600, 7);
  test::Gate gate;
  AnnBuildOptions options;
  options.threads = 2;
  options.before_graph = gate.hook();
  options.exact_when_cheaper = false;
  auto index = build_ann_index_from_rows(rows_of({vectors.begin(), vectors.begin() + 500}), nullptr, options);
  EXPECT_EQ(index->graph_source(), Source::None);
  const std::vector<std::vector<float>> first(vectors.begin(), vectors.begin() + 500);
  for (size_t q = 500; q < 520; ++q)
    EXPECT_EQ(ids_of(index->search(vectors[q], 30)), brute_force(first, vectors[q], 30));
  for (size_t i = 500; i < 600; ++i) index->insert(int64_t(i + 1), vectors[i]);
  for (size_t q = 0; q < 600; q += 37)
    EXPECT_EQ(ids_of(index->search(vectors[q], 20)), brute_force(vectors, vectors[q], 20));
  gate.open();
  index->wait_for_graph();
  EXPECT_EQ(index->graph_source(), Source::Built);
  EXPECT_EQ(index->size(), 600u);
  EXPECT_GE(test::self_found(*index, vectors, 0, 500, 3), 0.95);
  EXPECT_GE(test::self_found(*index, vectors, 500, 600), 0.95);  // the entries inserted during the build
}

size_t graph_files(const std::filesystem::path& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.path().extension() == ".hnsw";
  return n;
}

TEST(AnnIndex, SavedGraphIsLoadedWhileItsTagMatches) {
  test::TempDir dir;
  const auto vectors = test::clustered_vectors(310, 6, 8);
  const std::vector<std::vector<float>> base(vectors.begin(), vectors.begin() + 300);
  auto options = inline_build();
  options.graph_file = dir / "ann-raw";
  options.catalogue_id = "catalogue-1";
  auto build = [&](EmbeddingRows rows, const WhitenParams* whiten = nullptr) {
    return build_ann_index_from_rows(std::move(rows), whiten, options);
  };

  auto first = build(rows_of(base));
  EXPECT_EQ(first->graph_source(), Source::Built);
  EXPECT_TRUE(std::filesystem::exists(dir / "ann-raw.tag"));
  EXPECT_EQ(graph_files(dir.path()), 1u);

  auto same = build(rows_of(base));
  EXPECT_EQ(same->graph_source(), Source::Loaded);
  for (size_t q = 300; q < 310; ++q) EXPECT_EQ(ids_of(same->search(vectors[q], 40)), ids_of(first->search(vectors[q], 40)));

  // Newer rows are added to the loaded graph; rows in another order still match.
  auto rows = rows_of(vectors);
  std::swap(rows.ids[0], rows.ids[299]);
  std::swap_ranges(rows.vectors.begin(), rows.vectors.begin() + kEmbeddingDim, rows.vectors.begin() + 299 * kEmbeddingDim);
  auto grown = build(std::move(rows));
  EXPECT_EQ(grown->graph_source(), Source::Loaded);
  EXPECT_EQ(grown->size(), 310u);
  EXPECT_GE(test::self_found(*grown, vectors, 290, 310), 0.9);

  // Another catalogue (or this one recreated), or the same ids holding other vectors: built afresh.
  options.catalogue_id = "catalogue-2";
  EXPECT_EQ(build(rows_of(base))->graph_source(), Source::Built);
  EXPECT_EQ(build(rows_of(base))->graph_source(), Source::Loaded);
  const auto others = test::clustered_vectors(300, 6, 99);
  EXPECT_EQ(build(rows_of(others))->graph_source(), Source::Built);
  EXPECT_EQ(build(rows_of(base))->graph_source(), Source::Built);
  // No identity: nothing is loaded.
  options.catalogue_id.clear();
  EXPECT_EQ(build(rows_of(base))->graph_source(), Source::Built);
  options.catalogue_id = "catalogue-2";

  // A saved entry whose row is gone, another whitening table, a damaged graph or tag: built afresh.
  auto fewer = rows_of({base.begin() + 1, base.end()}, 2);
  EXPECT_EQ(build(std::move(fewer))->graph_source(), Source::Built);  // saves the graph of rows 2 … 300
  WhitenParams table;
  table.mean.assign(kEmbeddingDim, 0.0f);
  table.matrix.assign(kEmbeddingDim * kEmbeddingDim, 0.0f);
  for (size_t i = 0; i < kEmbeddingDim; ++i) table.matrix[i * kEmbeddingDim + i] = 1.0f;
  EXPECT_EQ(build(rows_of(base), &table)->graph_source(), Source::Built);
  EXPECT_EQ(build(rows_of(base), &table)->graph_source(), Source::Loaded);
  EXPECT_EQ(graph_files(dir.path()), 1u);

  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().extension() != ".hnsw") continue;
    std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(5000);
    f.put('\x5a');
  }
  EXPECT_EQ(build(rows_of(base), &table)->graph_source(), Source::Built);
  std::filesystem::resize_file(dir / "ann-raw.tag", std::filesystem::file_size(dir / "ann-raw.tag") - 1);
  EXPECT_EQ(build(rows_of(base), &table)->graph_source(), Source::Built);
  EXPECT_EQ(build(rows_of(base), &table)->graph_source(), Source::Loaded);

  // A graph whose loading began before the rows were read is judged the same way.
  auto preloaded = options;
  preload_saved_graph(preloaded, &table, 300);
  EXPECT_EQ(build_ann_index_from_rows(rows_of(base), &table, preloaded)->graph_source(), Source::Loaded);
  preloaded = options;
  preloaded.catalogue_id = "catalogue-3";
  preload_saved_graph(preloaded, &table, 300);
  EXPECT_EQ(build_ann_index_from_rows(rows_of(base), &table, preloaded)->graph_source(), Source::Built);
  preloaded = options;
  preload_saved_graph(preloaded, &table, 300);  // the graph just saved under another catalogue's id
  EXPECT_EQ(build_ann_index_from_rows(rows_of(base), &table, preloaded)->graph_source(), Source::Built);
}

// A graph saved by the earlier format (its tag names it) is not read: the index builds afresh and
// replaces it.
TEST(AnnIndex, AGraphSavedInAnEarlierFormatIsBuiltAgain) {
  test::TempDir dir;
  const auto vectors = unit_vectors(200, 12);
  auto options = inline_build();
  options.graph_file = dir / "ann-raw";
  options.catalogue_id = "catalogue-1";
  ASSERT_EQ(build_ann_index_from_rows(rows_of(vectors), nullptr, options)->graph_source(), Source::Built);
  const auto tag = dir / "ann-raw.tag";
  auto read_tag = [&] {
    std::ifstream in(tag, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string bytes = read_tag();
  ASSERT_EQ(bytes.substr(0, 8), "KVANNTG3");
  bytes[7] = '2';  // the earlier format's mark, sealed as that format sealed it
  const uint64_t seal = siphash13(bytes.data(), bytes.size() - 8);
  std::memcpy(bytes.data() + bytes.size() - 8, &seal, 8);
  std::ofstream(tag, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));

  auto rebuilt = build_ann_index_from_rows(rows_of(vectors), nullptr, options);
  EXPECT_EQ(rebuilt->graph_source(), Source::Built);
  EXPECT_EQ(read_tag().substr(0, 8), "KVANNTG3");
  EXPECT_EQ(graph_files(dir.path()), 1u);
  EXPECT_EQ(build_ann_index_from_rows(rows_of(vectors), nullptr, options)->graph_source(), Source::Loaded);
}

// The graph holds its vectors in 8-bit steps; its candidates are re-ranked by the catalogue's stored
// vectors (whitened for the whitened index), so the answers and their similarities are the exact
// ones, and only the candidates are read.
TEST(AnnIndex, TheGraphsCandidatesAreReRankedByTheCataloguesVectors) {
  test::EmbeddingCatalogue cat;
  const auto vectors = test::clustered_vectors(800, 8, 21);
  for (const auto& v : vectors) cat.add(v);
  std::shared_ptr<Database> db(cat.db.get(), [](Database*) {});  // the catalogue outlives the indexes
  const WhitenParams table = test::random_whiten_table(5);
  auto whiten = std::make_shared<const WhitenParams>(table);
  std::vector<std::vector<float>> whitened;
  for (const auto& v : vectors) whitened.push_back(whiten_embedding(table, v));

  for (const bool white : {false, true}) {
    size_t asked = 0, searches = 0;
    auto options = inline_build();
    auto source = catalogue_vector_source(db, white ? whiten : nullptr);
    options.vectors = [&](const std::vector<int64_t>& ids, float* out, char* found) {
      asked += ids.size();
      source(ids, out, found);
    };
    auto index = build_ann_index(*cat.db, white ? whiten.get() : nullptr, options);
    const auto& base = white ? whitened : vectors;
    for (size_t q = 0; q < base.size(); q += 53, ++searches) {
      const auto hits = index->search(base[q], 20);
      ASSERT_EQ(ids_of(hits), brute_force(base, base[q], 20)) << white << " " << q;
      EXPECT_EQ(hits[0].similarity, 1.0f);
      for (const auto& h : hits) {
        const auto& v = base[size_t(h.file_id - 1)];
        const float exact = 1.0f - embedding_cosine_distance(base[q].data(), embedding_dot(base[q].data(), base[q].data()),
                                                             v.data(), embedding_dot(v.data(), v.data()));
        EXPECT_NEAR(h.similarity, exact, 1e-6) << white << " " << q;
      }
    }
    EXPECT_GT(asked, 0u);
    EXPECT_LE(asked, searches * 60);  // the 2k + 40 candidates of each search, not the catalogue
  }
}

// Entries added to a loaded graph search its upper layers, whose link lists are full at this size.
// Where the exact scan costs less than the graph for the breadth asked, it answers: exactly.
TEST(AnnIndex, SmallIndexesAreAnsweredByTheExactScan) {
  EXPECT_TRUE(ann_prefers_exact_scan(120000, ann_search_breadth(1)));
  EXPECT_FALSE(ann_prefers_exact_scan(120001, ann_search_breadth(1)));
  EXPECT_FALSE(ann_prefers_exact_scan(1000000, ann_search_breadth(50)));
  EXPECT_TRUE(ann_prefers_exact_scan(1000000, ann_search_breadth(1000)));
  const auto vectors = unit_vectors(3000, 5);
  auto options = inline_build();
  options.exact_when_cheaper = true;
  auto index = build_ann_index_from_rows(rows_of(vectors), nullptr, options);
  ASSERT_EQ(index->graph_source(), Source::Built);
  for (size_t q = 0; q < vectors.size(); q += 301)
    EXPECT_EQ(ids_of(index->search(vectors[q], 200)), brute_force(vectors, vectors[q], 200)) << q;
}

TEST(AnnIndex, LoadedGraphTakesNewEntries) {
  test::TempDir dir;
  const auto vectors = unit_vectors(1350, 9);  // 42 saved entries reach the second layer, 8 new ones
  const std::vector<std::vector<float>> base(vectors.begin(), vectors.begin() + 1200);
  auto options = inline_build(3);
  options.graph_file = dir / "ann-raw";
  options.catalogue_id = "catalogue-1";
  EXPECT_EQ(build_ann_index_from_rows(rows_of(base), nullptr, options)->graph_source(), Source::Built);
  auto grown = build_ann_index_from_rows(rows_of(vectors), nullptr, options);
  EXPECT_EQ(grown->graph_source(), Source::Loaded);
  EXPECT_EQ(grown->size(), vectors.size());
  EXPECT_GE(test::self_found(*grown, vectors, 0, 1200, 13), 0.95);
  EXPECT_GE(test::self_found(*grown, vectors, 1200, 1350), 0.95);
}

// A graph of `vectors` inserted one by one (the same graph on every run).
std::unique_ptr<HnswGraph> graph_of(const std::vector<std::vector<float>>& vectors) {
  auto graph = std::make_unique<HnswGraph>(vectors.size(), ann_layer_count(vectors.size()));
  graph->set_count(vectors.size());
  for (size_t i = 0; i < vectors.size(); ++i) graph->insert_at(i, make_graph_vector(vectors[i].data()));
  return graph;
}

// The share of the k nearest (by a scan of the graph's vectors) among the candidates a search at
// breadth ef re-ranks.
double candidate_recall(const HnswGraph& graph, const std::vector<std::vector<float>>& queries, size_t k, size_t ef) {
  size_t found = 0, asked = 0;
  for (const auto& q : queries) {
    const GraphVector gq = make_graph_vector(q.data());
    std::vector<std::pair<float, uint32_t>> all;
    for (size_t i = 0; i < graph.count(); ++i) all.emplace_back(graph_distance(&gq, graph.stored_at(i)), uint32_t(i));
    std::sort(all.begin(), all.end());
    std::vector<uint32_t> near;
    for (const auto& [d, id] : graph.knn(gq, std::max(2 * k, k + 40), ef)) near.push_back(id);
    std::sort(near.begin(), near.end());
    for (size_t i = 0; i < k; ++i, ++asked) found += std::binary_search(near.begin(), near.end(), all[i].second);
  }
  return double(found) / double(asked);
}

// Vectors as far from their nearest as from the rest need a wider search than the base breadth; the
// factor measured keeps the graph's candidates holding the nearest for queries it was not measured
// with, and stops where the scan is as cheap (also where answers never agree: identical vectors).
TEST(AnnIndex, BreadthScaleKeepsTheNearestOnWidelySpreadVectors) {
  const auto all = unit_vectors(4100, 21);
  const std::vector<std::vector<float>> vectors(all.begin(), all.begin() + 4000), queries(all.begin() + 4000, all.end());
  const auto graph = graph_of(vectors);
  const AnnBreadth base{10, 50};
  ASSERT_LT(candidate_recall(*graph, queries, 10, base.ef), 0.98);  // the base breadth alone falls short
  const size_t scale = ann_breadth_scale(*graph, base, 1, 2);
  EXPECT_GT(scale, 1u);
  EXPECT_LT(scale, 4000u / base.ef);  // short of a breadth that costs as much as the scan
  EXPECT_GE(candidate_recall(*graph, queries, 10, base.ef * scale), 0.98);

  EXPECT_EQ(ann_breadth_scale(*graph, base, 80, 2), 1u);  // 4,000 entries: the scan costs as much at once
  EXPECT_EQ(ann_breadth_scale(*graph, base, 40, 2), 2u);  // from twice the base breadth
  const auto same = graph_of(std::vector<std::vector<float>>(2000, vectors[0]));
  EXPECT_LE(ann_breadth_scale(*same, base, 1, 2), 64u);  // 2,000 identical entries: the scan from 50 · 64
}

// A graph that grows by inserts past the size where the scan stops being cheaper has its factor
// measured again (there, then at each doubling), so its answers keep the nearest as a catalogue grows
// in one session. Thresholds lowered: a base breadth of 50 and a candidate costing one distance put
// that size at 50 entries.
TEST(AnnIndex, BreadthScaleFollowsAGraphGrownByInserts) {
  const auto all = unit_vectors(4100, 21);
  const std::vector<std::vector<float>> vectors(all.begin(), all.begin() + 4000), queries(all.begin() + 4000, all.end());
  auto options = inline_build();
  options.ef_per_neighbour = 5;
  options.min_ef = 50;
  options.scan_per_candidate = 1;
  const std::vector<std::vector<float>> first(vectors.begin(), vectors.begin() + 40);
  auto index = build_ann_index_from_rows(rows_of(first), nullptr, options);
  EXPECT_EQ(index->breadth_scale(), 1u);
  for (size_t i = first.size(); i < vectors.size(); ++i) {
    index->insert(int64_t(i + 1), vectors[i]);
    index->wait_for_graph();  // the measurement an insert started has ended (at 51, 102, … 3,264 entries)
  }
  EXPECT_GT(index->breadth_scale(), 1u);
  size_t found = 0;
  for (const auto& q : queries) {
    const auto hits = ids_of(index->search(q, 10));
    for (int64_t id : brute_force(vectors, q, 10)) found += std::count(hits.begin(), hits.end(), id);
  }
  EXPECT_GE(double(found) / (10.0 * queries.size()), 0.98);  // 0.74 with factor 1 (the test above)
}

}  // namespace
}  // namespace kolvanet
