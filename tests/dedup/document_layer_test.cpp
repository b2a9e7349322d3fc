// The document likeness layer: identical texts across formats, near texts by SimHash and length, the
// running number, and the layer on real files with its progress.
#include <gtest/gtest.h>

#include <random>

#include "dedup/document_layer.h"
#include "dedup/simhash.h"
#include "dedup/document_fixtures.h"
#include "dedup_fixture.h"

namespace kolvanet {
namespace {

using test::DedupFixture;

// An item with a chosen fingerprint (the comparison never sees the text itself).
DocumentItem item(int64_t id, uint64_t simhash, uint64_t length, const std::string& digest_seed = "") {
  DocumentItem it = document_item({id, "/d/f" + std::to_string(id) + ".docx", "f" + std::to_string(id) + ".docx",
                                   20000, "document", "C盘"},
                                  digest_seed.empty() ? "unique text " + std::to_string(id) : digest_seed);
  it.simhash = simhash;
  it.text_length = length;
  return it;
}

std::vector<std::vector<int64_t>> ids(const std::vector<DedupGroup>& groups) {
  std::vector<std::vector<int64_t>> out;
  for (const auto& g : groups) {
    out.emplace_back();
    for (const auto& f : g.files) out.back().push_back(f.file_id);
  }
  return out;
}

TEST(DocumentGroups, NearTextsBySimHashAndLength) {
  KeepScorer keep([](char) { return DriveKind::Fixed; });
  struct Case {
    const char* name;
    std::vector<DocumentItem> items;
    std::vector<std::vector<int64_t>> groups;
  } cases[] = {
      {"3 bits apart group", {item(1, 0x0, 1000), item(2, 0x7, 1000)}, {{1, 2}}},
      {"4 bits apart do not", {item(1, 0x0, 1000), item(2, 0xF, 1000)}, {}},
      {"0.65 of the longest falls out, the cluster is dropped", {item(1, 0, 10000), item(2, 0, 6500)}, {}},
      {"0.7 of the longest stays", {item(1, 0, 10000), item(2, 0, 7000)}, {{1, 2}}},
      {"the leader may fall out", {item(1, 0, 5000), item(2, 1, 9000), item(3, 2, 9000)}, {{2, 3}}},
      // Members are compared with the leader only: 3 is 4 bits from 2 but 2 from the leader 1.
      {"compared with the leader only", {item(1, 0x0, 100), item(2, 0x3, 100), item(3, 0xC, 100)}, {{1, 2, 3}}},
      // A dropped cluster's members stay consumed: 2 never leads a group with 3.
      {"joined items stay consumed", {item(1, 0, 10000), item(2, 0, 5000), item(3, 0, 5000)}, {}},
  };
  for (const auto& c : cases) {
    const auto groups = group_documents(c.items, keep);
    EXPECT_EQ(ids(groups), c.groups) << c.name;
    for (const auto& g : groups) {
      EXPECT_TRUE(g.group_id.starts_with("doc_simhash_")) << c.name;
      EXPECT_EQ(g.match_reason, kDocumentSimilarReason);
      for (const auto& f : g.files) EXPECT_EQ(f.match_confidence, 0.6);
    }
  }
}

TEST(DocumentGroups, IdenticalTextsFirstThenNearOnesWithOneRunningNumber) {
  KeepScorer keep([](char) { return DriveKind::Fixed; });
  std::vector<DocumentItem> items = {item(1, 0, 100, "same A"), item(2, 0, 100, "same B"), item(3, 0, 100, "same A"),
                                     item(4, 0, 100, "same B"), item(5, 0, 100), item(6, 1, 100)};
  items.push_back(document_item({7, "/d/blank.pdf", "blank.pdf", 20000, "document", "C盘"}, "   \n "));
  items.push_back(document_item({8, "/d/blank2.pdf", "blank2.pdf", 20000, "document", "C盘"}, "   \n "));
  const auto groups = group_documents(items, keep);
  // Identical texts are never compared again; texts of white space only are no text.
  ASSERT_EQ(ids(groups), (std::vector<std::vector<int64_t>>{{1, 3}, {2, 4}, {5, 6}}));
  EXPECT_EQ(groups[0].group_id, "doc_sha256_1");
  EXPECT_EQ(groups[1].group_id, "doc_sha256_2");
  EXPECT_EQ(groups[2].group_id, "doc_simhash_3");
  EXPECT_EQ(groups[0].match_reason, "跨格式文本完全相同: f1.docx");
  EXPECT_EQ(groups[0].layer, DedupLayer::Content);
  EXPECT_EQ(groups[0].content_type, ContentType::Document);
  for (const auto& f : groups[0].files) EXPECT_EQ(f.match_confidence, 1.0);
  // Equal scores: the first member is the best.
  EXPECT_TRUE(groups[0].files[0].is_best);
  EXPECT_EQ(groups[0].best_file_id, 1);
}

// Words of a long text; `changed` replaces one of them (a second version).
std::string words(int count, int changed = -1) {
  std::string s;
  for (int i = 0; i < count; ++i)
    s += (i == changed ? "CHANGED" : "word" + std::to_string(i)) + (i % 12 == 11 ? "\n" : " ");
  return s;
}

// A docx above the layer's 10,240-byte floor: its text part and a stored picture.
std::string padded_docx(const std::vector<std::string>& paragraphs, test::ZipMethod method = test::ZipMethod::Deflate) {
  std::mt19937 rng(1);
  std::string picture(12000, '\0');
  for (auto& c : picture) c = char(rng());
  return test::make_zip({{"word/document.xml", test::word_document_xml(paragraphs), method},
                         {"word/media/image1.png", picture, test::ZipMethod::Store}});
}

TEST(DocumentLayer, FilesOfEveryKind) {
  DedupFixture fx;
  const auto d = fx.dir.path() / "C";
  const std::vector<std::string> lines = {"Quarterly report", "Revenue grew by a third"};
  const int64_t docx = fx.add_file(d / "report.docx", padded_docx(lines));
  const int64_t pdf = fx.add_file(d / "report.pdf", test::make_pdf({lines}, 12000));
  // Two versions of a long text, one packed with Zstandard, the other with XZ.
  const std::string v1 = words(400), v2 = words(400, 200);
  ASSERT_LE(simhash_distance(simhash64_value(v1 + " "), simhash64_value(v2 + " ")), kSimhashMaxDistance);
  const int64_t ver1 = fx.add_file(d / "plan v1.docx", padded_docx({v1}, test::ZipMethod::Zstd));
  const int64_t ver2 = fx.add_file(d / "plan v2.docx", padded_docx({v2}, test::ZipMethod::Xz));
  // Scanned pages: no text, however many files look alike.
  fx.add_file(d / "scan1.pdf", test::make_pdf({{}, {}}, 12000));
  fx.add_file(d / "scan2.pdf", test::make_pdf({{}, {}}, 12000));
  // Not a ZIP archive, a file that is gone, a file at the size floor.
  fx.add_file(d / "broken.docx", std::string(20000, 'x'));
  fx.add_row((d / "gone.docx").string(), 20000);
  fx.add_file(d / "small.txt", std::string(10240, 'a'));
  fx.add_file(d / "small2.txt", std::string(10240, 'a'));

  std::vector<DedupProgress> progress;
  DedupProgressSink sink = [&](DedupProgress p) { progress.push_back(std::move(p)); };
  KeepScorer keep([](char) { return DriveKind::Fixed; });
  LayerIssues issues;
  const std::vector<std::string> sources;
  DedupLayerContext ctx{*fx.db, sources, sink, keep, issues};
  const auto groups = detect_document_duplicates(ctx);

  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].group_id, "doc_sha256_1");
  EXPECT_EQ(ids({groups[0]})[0], (std::vector<int64_t>{docx, pdf}));
  EXPECT_EQ(groups[0].match_reason, "跨格式文本完全相同: report.docx");
  EXPECT_EQ(groups[1].group_id, "doc_simhash_2");
  EXPECT_EQ(ids({groups[1]})[0], (std::vector<int64_t>{ver1, ver2}));
  // The broken package is told once, through the layer's collection of file failures.
  ASSERT_EQ(issues.count(), 1u);
  EXPECT_TRUE(issues.summary().starts_with("[dedup] OOXML zip FAIL: ")) << issues.summary();

  // Seven candidates above the floor; the gone one gives no item.
  std::vector<std::string> said;
  for (const auto& p : progress)
    said.push_back(p.phase + " " + std::to_string(p.current) + "/" + std::to_string(p.total) + " " + p.message);
  EXPECT_EQ(said, (std::vector<std::string>{"extracting 0/8 文档文本提取: 0/8", "extracting 7/8 文档文本提取: 7/8",
                                            "comparing 0/1 文档比对中..."}));
}

TEST(DocumentLayer, NoCandidates) {
  DedupFixture fx;
  std::vector<DedupProgress> progress;
  DedupProgressSink sink = [&](DedupProgress p) { progress.push_back(std::move(p)); };
  KeepScorer keep;
  LayerIssues issues;
  const std::vector<std::string> sources = {"D盘"};
  fx.add_row("/x/a.docx", 20000);  // on C盘, not chosen
  DedupLayerContext ctx{*fx.db, sources, sink, keep, issues};
  EXPECT_TRUE(detect_document_duplicates(ctx).empty());
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].message, "文档文本提取: 0/0");
  EXPECT_EQ(progress[1].phase, "comparing");
}

}  // namespace
}  // namespace kolvanet
