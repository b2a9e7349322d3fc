// The semantic layer on the catalogue: which rows take part, the groups, the best member, progress.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "dedup/semantic_layer.h"
#include "dedup_fixture.h"

namespace kolvanet {
namespace {

using test::DedupFixture;

// Scales v to unit length and packs it as 32-bit floats, low byte first, so 512 values give 2,048
// bytes. With unit vectors, the dot product of two blobs is their cosine. An all-zero v would
// divide by zero and store NaNs.
std::string blob_of(const std::vector<double>& v) {
  double n = 0;
  for (double x : v) n += x * x;
  std::string blob;
  for (double x : v) {
    const float f = float(x / std::sqrt(n));
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int k = 0; k < 4; ++k) blob.push_back(char(bits >> (8 * k) & 0xff));
  }
  return blob;
}

// 512 values: the first three as given, the rest zero.
std::string blob3(double x, double y, double z) {
  std::vector<double> v(512, 0.0);
  v[0] = x, v[1] = y, v[2] = z;
  return blob_of(v);
}

// The row is first added through the fixture, then given its vector and status by a separate
// UPDATE. A null status is bound as SQL NULL, which stands for a picture that has not been
// analysed.
int64_t picture(DedupFixture& fx, const std::string& path, int64_t size, const std::string& blob,
                const char* status = "done") {
  const int64_t id = fx.add_row(path, size, "C盘", "local", "image");
  auto w = fx.db->write_lock();
  auto st = w->prepare("UPDATE files SET embedding = ?1, embedding_status = ?2 WHERE id = ?3");
  st.bind_blob(1, blob.data(), blob.size());
  st.bind(2, status ? std::optional<std::string>(status) : std::nullopt);
  st.bind(3, id);
  st.run();
  return id;
}

// Runs the layer once and keeps what it reports. Progress is appended and never cleared, so each
// run whose messages are checked needs its own SemanticRun.
struct SemanticRun {
  std::vector<DedupProgress> progress;
  std::vector<DedupGroup> operator()(DedupFixture& fx) {
    DedupProgressSink sink = [&](DedupProgress p) { progress.push_back(std::move(p)); };
    // Every drive letter counts as fixed, so scores do not vary with the drives of the machine
    // running the test.
    KeepScorer keep([](char) { return DriveKind::Fixed; });
    LayerIssues issues;
    const std::vector<std::string> sources;
    DedupLayerContext ctx{*fx.db, sources, sink, keep, issues};
    return detect_semantic_duplicates(ctx);
  }
  std::vector<std::string> said() const {
    std::vector<std::string> out;
    for (const auto& p : progress)
      out.push_back(p.phase + " " + std::to_string(p.current) + "/" + std::to_string(p.total) + " " + p.message);
    return out;
  }
};

TEST(SemanticLayer, GroupsFromStoredEmbeddings) {
  DedupFixture fx;
  // A–B 0.9, A–C 0.85, B–C 0.7: B joins A, C fails against B.
  const double y = (0.7 - 0.9 * 0.85) / std::sqrt(1 - 0.81);
  // With A = (1, 0, 0) and B = (0.9, 0.436, 0), y solves 0.9·0.85 + 0.436·y = 0.7, about −0.149.
  // The third value, about 0.505, then brings C to unit length.
  const std::string c_blob = blob3(0.85, y, std::sqrt(1 - 0.85 * 0.85 - y * y));
  const int64_t a = picture(fx, "/c/p/a.jpg", 500000, blob3(1, 0, 0));
  const int64_t b = picture(fx, "/c/p/b.jpg", 500000, blob3(0.9, std::sqrt(1 - 0.81), 0));
  const int64_t c = picture(fx, "/c/p/c.jpg", 500000, c_blob);
  picture(fx, "/c/p/cut.jpg", 500000, blob3(1, 0, 0).substr(0, 2047));  // not a whole number of floats
  picture(fx, "/c/p/new.jpg", 500000, blob3(1, 0, 0), nullptr);          // not analysed yet
  picture(fx, "/c/p/failed.jpg", 500000, blob3(1, 0, 0), "failed");
  // It has C's exact vector, so it fails against B as C does and is left for C to lead.
  const int64_t tiny = picture(fx, "/c/p/tiny.jpg", 100, c_blob);  // no size limit in this layer

  SemanticRun run;
  const auto groups = run(fx);
  // Of the seven rows, cut, new and failed take no part, which leaves the 4 in the progress
  // messages.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].group_id, "semantic_1");
  EXPECT_EQ(groups[0].layer, DedupLayer::Semantic);
  EXPECT_EQ(groups[0].content_type, ContentType::Photo);
  EXPECT_EQ(groups[0].match_reason, "语义相似: 2 张");
  ASSERT_EQ(groups[0].files.size(), 2u);
  EXPECT_EQ(groups[0].files[0].file_id, a);
  EXPECT_EQ(groups[0].files[1].file_id, b);
  // Equal scores: the later member is the best.
  EXPECT_EQ(groups[0].files[0].quality_score, groups[0].files[1].quality_score);
  EXPECT_EQ(groups[0].best_file_id, b);
  EXPECT_TRUE(groups[0].files[1].is_best);
  // A and B are only 0.9 alike, so the confidence does not carry the similarity.
  EXPECT_EQ(groups[0].files[0].match_confidence, 1.0);
  EXPECT_EQ(groups[0].total_size_bytes, 1000000u);
  EXPECT_EQ(groups[1].group_id, "semantic_2");
  EXPECT_EQ(groups[1].files[0].file_id, c);
  EXPECT_EQ(groups[1].files[1].file_id, tiny);
  EXPECT_EQ(groups[1].best_file_id, c);  // the larger file scores higher

  // A leads against 3 later pictures, C against 1.
  EXPECT_EQ(run.said(), (std::vector<std::string>{"comparing 0/4 语义比对中，共 4 张图片", "comparing 0/4 语义比对中，共 4 张图片",
                                                  "done 2/4 语义去重完成: 2 组重复, 4 次比对"}));
}

TEST(SemanticLayer, LoadingProgressAndAnEmptyCatalogue) {
  DedupFixture fx;
  SemanticRun empty;
  // An empty catalogue still reports a start and an end, once each.
  EXPECT_TRUE(empty(fx).empty());
  EXPECT_EQ(empty.said(), (std::vector<std::string>{"comparing 0/0 语义比对中，共 0 张图片",
                                                    "done 0/0 语义去重完成: 0 组重复, 0 次比对"}));

  // Random directions in 512 dimensions are almost at right angles: their cosines spread around 0
  // by about 1/√512 = 0.044, far below what a match needs. The fixed seed keeps runs repeatable.
  std::mt19937 rng(3);
  std::normal_distribution<double> g(0, 1);
  for (int i = 0; i < 250; ++i) {
    std::vector<double> v(512);
    for (auto& x : v) x = g(rng);
    picture(fx, "/c/r/" + std::to_string(i) + ".jpg", 20000, blob_of(v));
  }
  // Six bytes are one and a half floats: the row counts towards the 251 loaded but not the 250
  // compared.
  picture(fx, "/c/r/odd.jpg", 20000, std::string(6, '\0'));
  SemanticRun run;
  EXPECT_TRUE(run(fx).empty());
  const auto said = run.said();
  ASSERT_GE(said.size(), 2u);
  EXPECT_EQ(said[0], "loading 100/251 加载语义向量: 100");
  EXPECT_EQ(said[1], "loading 200/251 加载语义向量: 200");
  // With no groups nothing leaves the comparison, so every pair is compared: 250·249/2 = 31125.
  EXPECT_EQ(said.back(), "done 0/250 语义去重完成: 0 组重复, 31125 次比对");
}

}  // namespace
}  // namespace kolvanet
