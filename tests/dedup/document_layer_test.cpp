// The document likeness layer: identical texts across formats, near texts by SimHash and length, the
// running number, and the layer on real files with its progress.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "dedup/document_layer.h"
#include "dedup/simhash.h"
#include "dedup/document_fixtures.h"
#include "dedup_fixture.h"
#include "media_fixtures.h"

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
  // The broken package is told once, through the layer's collection of file failures, and counted as
  // a document that could not be read.
  ASSERT_EQ(issues.count(), 1u);
  EXPECT_TRUE(issues.summary().starts_with("[dedup] OOXML zip FAIL: ")) << issues.summary();
  EXPECT_EQ(ctx.unread.count, 1u);
  EXPECT_EQ(ctx.unread.reasons, (std::map<std::string, uint64_t>{{"unreadable", 1}}));

  // Seven candidates above the floor; the gone one gives no item.
  std::vector<std::string> said;
  for (const auto& p : progress)
    said.push_back(p.phase + " " + std::to_string(p.current) + "/" + std::to_string(p.total) + " " + p.message);
  EXPECT_EQ(said, (std::vector<std::string>{"extracting 0/8 文档文本提取: 0/8", "extracting 7/8 文档文本提取: 7/8",
                                            "comparing 0/1 文档比对中..."}));
}

// Each failure is named in the document's item, and a file read cleanly has none.
TEST(DocumentLayer, ItemsNameWhyTheyHaveNoText) {
  test::TempDir dir;
  const std::vector<std::string> lines = {"some words"};
  const struct {
    const char* name;
    std::string bytes;
    DocumentBudget budget;
    std::optional<DocumentFailure> failure;
  } cases[] = {
      {"fine.docx", padded_docx(lines), {}, std::nullopt},
      {"broken.docx", std::string(20000, 'x'), {}, DocumentFailure::Unreadable},
      {"broken.pdf", "%PDF-1.4 nothing else" + std::string(20000, ' '), {}, DocumentFailure::Unreadable},
      {"slow.pdf",
       test::make_pdf({lines}, 12000),
       {std::chrono::milliseconds(-1), 768ull << 20, nullptr},
       DocumentFailure::OverBudget},
  };
  for (const auto& c : cases) {
    test::write_file(dir / c.name, c.bytes);
    std::vector<std::string> told;
    const auto item = extract_document_row(
        {1, (dir / c.name).string(), c.name, 20000, "document", "C盘"},
        [&](DocumentIssue issue) { told.push_back(std::move(issue.text)); }, c.budget);
    ASSERT_TRUE(item) << c.name;
    EXPECT_EQ(item->failure, c.failure) << c.name;
    EXPECT_EQ(told.size(), c.failure ? 1u : 0u) << c.name;
    EXPECT_EQ(item->has_text, !c.failure) << c.name;
  }
  EXPECT_EQ(document_failure_key(DocumentFailure::NoReader), "no_reader");
  EXPECT_EQ(document_failure_key(DocumentFailure::OverBudget), "over_budget");
  EXPECT_EQ(document_failure_key(DocumentFailure::ReaderCrashed), "reader_crashed");
}

// The analysis of a program installed without its PDF reader says in the document layer's summary how
// many documents it could not read and why, where it used to find nothing and say nothing. The same
// files with the reader beside the program group as they should.
TEST(DocumentLayer, WithoutTheReaderProgramSaysHowManyItCouldNotRead) {
  test::TempDir dir;
  const std::vector<std::string> lines = {"Quarterly report", "Revenue grew by a third"};
  test::write_file(dir / "D" / "a.pdf", test::make_pdf({lines}, 12000));
  test::write_file(dir / "D" / "copy of a.pdf", test::make_pdf({lines}, 13000));
  test::write_file(dir / "D" / "other.pdf", test::make_pdf({{"something else entirely"}}, 12000));
  test::write_drive_map(dir / "map.json", {{"D", dir / "D", "Fixed"}});
  test::write_file(dir / "session.txt", "scan_source {\"sourceType\":\"local\",\"sourceName\":\"D盘\"}\nwait 120\n"
                                        "run_all_dedup {}\nwait 300\n");
  // The document layer's summary, from a run of the developer command at `program`.
  const auto document_summary = [&](const std::filesystem::path& program, const std::string& data) {
    const std::string command = "env KOLVANET_DRIVE_MAP=" + test::quoted(dir / "map.json") + " " +
                                test::quoted(program) + " --data-dir " + test::quoted(dir / data) +
                                " session --events < " + test::quoted(dir / "session.txt") + " 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (p) ::pclose(p);
    std::istringstream lines_out(out);
    for (std::string line; std::getline(lines_out, line);) {
      const auto value = nlohmann::json::parse(line, nullptr, false);
      if (value.is_object() && value.value("event", "") == "dedup:complete" && value["payload"]["layer"] == "document")
        return value["payload"];
    }
    return nlohmann::json();
  };

  const auto with_reader = document_summary(KOLVANET_DEV_PROGRAM, "data1");
  ASSERT_TRUE(with_reader.is_object());
  EXPECT_EQ(with_reader["group_count"], 1);
  EXPECT_FALSE(with_reader.contains("unread")) << with_reader.dump();

  std::filesystem::create_directories(dir / "bin");
  test::place_program(KOLVANET_DEV_PROGRAM, dir / "bin" / "kolvanet-dev");
  const auto without = document_summary(dir / "bin" / "kolvanet-dev", "data2");
  ASSERT_TRUE(without.is_object());
  EXPECT_EQ(without["group_count"], 0);
  EXPECT_EQ(without["unread"], nlohmann::json::parse(R"({"count":3,"reasons":{"no_reader":3}})")) << without.dump();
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
