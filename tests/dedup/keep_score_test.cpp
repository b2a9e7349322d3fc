// The keep priority score: copy-like names, folder words on "/" paths, source kinds (drive kinds
// asked once per source per run) and the size term, with the worked example's exact double.
#include <gtest/gtest.h>

#include <cmath>
#include <string_view>

#include "base/vocabulary.h"
#include "dedup/dedup_records.h"
#include "dedup/keep_score.h"
#include "test_util.h"

namespace kolvanet {
namespace {

TEST(KeepScore, CopyLikeNames) {
  struct Case {
    const char* name;
    bool copy_like;
  };
  const Case cases[] = {
      {"IMG_1234.jpg", true},   {"IMG_2001.jpg", true},    {"IMG_3999.jpg", true},    {"IMG_4567.jpg", false},
      {"IMG_5123.jpg", false},  {"报告 - 副本.docx", true}, {"报告_副本.docx", true},   {"副本说明.docx", false},
      {"photo (2).jpg", true},  {"photo(12).jpg", true},   {"photo -2.jpg", true},    {"photo-2.jpg", false},
      {"2023_01.jpg", false},   {"a().txt", true},         {"(4).txt", false},        {"Report - Copy.pdf", true},
      {"report_COPY (3).pdf", true}, {"plan_final（2）.doc", true}, {"plan_finalist.doc", false},
      {"备份.zip", true},        {"数_3.txt", true},        {"_7.txt", true},          {".bashrc", false},
      {"v1.2.tar", false},      {"song - 1.mp3", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_copy_like_name(c.name), c.copy_like) << c.name;
}

TEST(KeepScore, FolderTerms) {
  struct Case {
    const char* path;
    double term;
  };
  const Case cases[] = {
      {"/mnt/c/Program Files/App/backup/a.txt", 0.0125},
      {"/home/u/Downloads/backup/a.txt", 0.0875},
      {"/a/b/c/d/e/f/g/h/i/j/k/l/x.bin", ((10.0 / -10.0) * 0.7 + 1.0) * 0.25},  // depth capped at 10
      {"/home/u/Downloads/x.bin", ((4.0 / -10.0) * 0.7 + 1.0 + -0.2) * 0.25},
      {"/home/u/tmp/x.bin", ((4.0 / -10.0) * 0.7 + 1.0 + -0.2) * 0.25},
      {"x.bin", 0.25},
  };
  for (const Case& c : cases) EXPECT_EQ(keep_folder_term(c.path), c.term) << c.path;
}

// Worked examples, each term found by hand and the sum written as the double it must be, so that a
// changed weight, term or order of addition shows. The run's scorer answers the same doubles.
TEST(KeepScore, WorkedExampleToTheDouble) {
  test::TempDir dir;
  test::write_drive_map(dir / "drives.json", {{"D", dir.path(), "Fixed"}, {"F", dir.path(), "Removable"}});
  test::ScopedEnv map("KOLVANET_DRIVE_MAP", (dir / "drives.json").string());
  struct Case {
    const char* name;
    const char* path;
    int64_t size;
    std::string_view source;
    const char* type;
    double score;
  } cases[] = {
      // size ln(3e6)/30 = 0.49716…, clean name 0.3, depth 3 with "照片" clamped to 1 → 0.25, fixed drive 0.2
      {"IMG_4567.jpg", "/照片/2023/IMG_4567.jpg", 3000000, "D盘", "image", 0x1.bfa23301e9ddep-1},  // 0.8742843570552699
      // the same file on a removable drive: 0.1 + 0.05 = 0.15000000000000002
      {"IMG_4567.jpg", "/照片/2023/IMG_4567.jpg", 3000000, "F盘", "image", 0x1.a608996850445p-1},  // 0.8242843570552699
      // size ln(2^20)/25 = 0.55452…, copy-like name 0.09, backup folder 0.0875, cloud drive 0.1
      {"报告 - 副本.docx", "/备份/报告 - 副本.docx", 1 << 20, kBaiduSource, "document",
       0x1.aa1dd5bc04022p-2},  // 0.41612943611198905
      // size ln(2^30)/15 capped at 1, clean name 0.3, depth 4 in Downloads (0.72 − 0.2) × 0.25 = 0.13, removable
      {"trip.mp4", "/home/u/Downloads/trip.mp4", int64_t(1) << 30, "F盘", "video", 0x1.a8f5c28f5c28fp-1},  // 0.83
  };
  KeepScorer scorer;
  for (const Case& c : cases) {
    EXPECT_EQ(keep_priority_score(c.name, c.path, c.size, c.source, c.type), c.score) << c.path << " " << c.source;
    EXPECT_EQ(scorer(c.name, c.path, c.size, c.source, c.type), c.score) << c.path << " " << c.source;
  }
}

TEST(KeepScore, SourceTermsAskEachDriveOnce) {
  int asked = 0;
  auto kind_of = [&](char letter) {
    ++asked;
    return letter == 'D' ? DriveKind::Fixed : DriveKind::Removable;
  };
  struct Case {
    const char* source;
    double term;
  };
  const Case cases[] = {{"阿里云盘", 0.1},  {"百度网盘", 0.1},          {"腾讯微云", 0.1},
                        {"D盘", 0.2},      {"F盘", 0.15000000000000002}, {"手机-Pixel", 0.15000000000000002},
                        {"云盘", 0.15000000000000002}};
  for (const Case& c : cases) EXPECT_EQ(keep_source_term(c.source, kind_of), c.term) << c.source;
  asked = 0;
  KeepScorer scorer(kind_of);
  for (int i = 0; i < 3; ++i) {
    scorer("a.jpg", "/a.jpg", 20000, "D盘", "image");
    scorer("b.jpg", "/b.jpg", 20000, "F盘", "image");
  }
  EXPECT_EQ(asked, 2);
}

TEST(KeepScore, SizeTermsAndEmptyFiles) {
  EXPECT_EQ(keep_size_term(1, "video"), 0.0);
  EXPECT_EQ(keep_size_term(1ll << 40, "document"), 0.7);
  EXPECT_EQ(keep_size_term(1ll << 40, "image"), 0.6);
  EXPECT_EQ(keep_size_term(1ll << 40, "audio"), 1.0);
  const double empty = keep_priority_score("a.txt", "/a.txt", 0, "C盘", "document");
  EXPECT_TRUE(std::isinf(empty) && empty < 0);
  DuplicateFile f;
  f.quality_score = empty;
  EXPECT_NE(to_json(f).find("\"quality_score\":null"), std::string::npos);
}

}  // namespace
}  // namespace kolvanet
