#include "dedup/filename_layer.h"

#include <gtest/gtest.h>

#include <set>

#include "dedup_fixture.h"

namespace kolvanet {
namespace {

TEST(CopyNameKey, NamesAndKeys) {
  // The names that exist beside the ones keyed (for the separated-number markers).
  const std::set<std::string, std::less<>> present = {"IMG.jpg", "Invoice.pdf", "song.mp3"};
  auto exists = [&](std::string_view name) { return present.count(name) > 0; };
  struct Case {
    const char* name;
    const char* key;
  } cases[] = {
      {"report - 副本.docx", "report.docx"},
      {"report - 副本 (2).docx", "report.docx"},
      {"report.docx", "report.docx"},
      {"报告_副本.docx", "报告.docx"},
      {"副本说明.docx", "副本说明.docx"},
      {"notes_backup.txt", "notes.txt"},
      {"notes_backup2.txt", "notes.txt"},
      {"photo - Copy.jpg", "photo.jpg"},
      {"photo - copy（2）.jpg", "photo.jpg"},
      {"photo_Copy_final.jpg", "photo_Copy.jpg"},  // "_Copy" is followed by letters; "_final" ends the stem
      // The first occurrence of a marker decides; a later one is never examined.
      {"a_1b_1.txt", "a_1b_1.txt"},
      // "(1)" to "(3)" are markers (the space before them stays); "(4)" goes by the copy number rule.
      {"photo (1).jpg", "photo .jpg"},
      {"photo (3).jpg", "photo .jpg"},
      {"photo (4).jpg", "photo.jpg"},
      {"photo (12) .jpg", "photo .jpg"},
      {"b(7).txt", "b.txt"},
      {"(7).txt", "(7).txt"},
      {"a (1).txt", "a .txt"},
      {"photo (x1).jpg", "photo (x1).jpg"},
      {"photo ().jpg", "photo ().jpg"},
      {"archive.tar (2).gz", "archive.tar .gz"},
      {".bashrc", ".bashrc"},
      {"README", "README"},
      // Camera numbering is no copy marker: "_1" of IMG_1234 is followed by more digits.
      {"IMG_1234.jpg", "IMG_1234.jpg"},
      {"IMG_1999.jpg", "IMG_1999.jpg"},
      {"IMG_4567.jpg", "IMG_4567.jpg"},
      {"Invoice - 2023.pdf", "Invoice - 2023.pdf"},
      // A separated number at the very end marks a copy when the name without it exists.
      {"IMG_1.jpg", "IMG.jpg"},
      {"Invoice - 2.pdf", "Invoice.pdf"},
      {"song_3.mp3", "song.mp3"},
      {"track_1.mp3", "track_1.mp3"},
  };
  for (const auto& c : cases) EXPECT_EQ(copy_name_key(c.name, exists), c.key) << c.name;
}

}  // namespace
}  // namespace kolvanet

// ---- The layer ----

namespace kolvanet {
namespace {

struct NameLayerRun {
  std::vector<DedupProgress> progress;
  std::vector<DedupGroup> operator()(test::DedupFixture& fx) {
    DedupProgressSink sink = [&](DedupProgress p) { progress.push_back(std::move(p)); };
    KeepScorer keep([](char) { return DriveKind::Fixed; });
    LayerIssues issues;
    const std::vector<std::string> sources;
    DedupLayerContext ctx{*fx.db, sources, sink, keep, issues};
    return detect_filename_duplicates(ctx);
  }
};

TEST(CopyNameLayer, GroupsCopiesOfOneName) {
  test::DedupFixture fx;
  const int64_t copy1 = fx.add_row("/c/docs/report - 副本.docx", 20000);
  fx.add_row("/c/docs/report.docx", 20000);  // the original stays outside
  const int64_t copy2 = fx.add_row("/c/backup/report - 副本 (2).docx", 30000);
  fx.add_row("/c/alone/notes - 副本.docx", 20000);  // one copy beside nothing: no group
  fx.add_row("/c/DCIM/IMG_1234.jpg", 3000000, "C盘", "local", "image");
  fx.add_row("/c/DCIM/IMG_1999.jpg", 3000000, "C盘", "local", "image");
  const int64_t p1 = fx.add_row("/c/p/photo (1).jpg", 50000, "C盘", "local", "image");
  const int64_t p2 = fx.add_row("/e/p/photo (2).jpg", 50000, "E盘", "usb", "image");
  fx.add_row("/c/p/photo (3) - 副本.jpg", 10240, "C盘", "local", "image");  // at the size floor

  NameLayerRun run;
  const auto groups = run(fx);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].group_id, "filename_1");
  EXPECT_EQ(groups[1].group_id, "filename_2");
  EXPECT_EQ(groups[0].layer, DedupLayer::Filename);
  EXPECT_FALSE(groups[0].content_type);
  EXPECT_EQ(groups[0].match_reason, "文件名模式检测为疑似复制");
  ASSERT_EQ(groups[0].files.size(), 2u);
  EXPECT_EQ(groups[0].files[0].file_id, copy1);
  EXPECT_EQ(groups[0].files[1].file_id, copy2);
  EXPECT_EQ(groups[0].files[0].match_confidence, 1.0);
  EXPECT_EQ(groups[0].files[1].match_confidence, 0.5);  // another size than the first member
  EXPECT_EQ(groups[0].total_size_bytes, 50000u);
  // Equal scores except the folder: the copy in "backup" scores lower, so the first is best.
  EXPECT_EQ(groups[0].best_file_id, copy1);
  EXPECT_EQ(groups[1].files[0].file_id, p1);
  EXPECT_EQ(groups[1].files[1].file_id, p2);
  EXPECT_EQ(run.progress.size(), 1u);
  EXPECT_EQ(run.progress[0].message, "文件名比对中... 0/8");
}

TEST(CopyNameLayer, ProgressEveryTwoThousandNames) {
  test::DedupFixture fx;
  {
    auto w = fx.db->write_lock();
    in_transaction(*w, [&] {
      for (int i = 0; i < 4500; ++i)
        w->execute("INSERT INTO files (file_path, file_name, file_size, file_type, source) VALUES (?1, ?2, 20000, "
                   "'other', 'C盘')",
                   "/c/f" + std::to_string(i), "f" + std::to_string(i));
    });
  }
  NameLayerRun run;
  EXPECT_TRUE(run(fx).empty());
  std::vector<uint64_t> at;
  for (const auto& p : run.progress) at.push_back(p.current);
  EXPECT_EQ(at, (std::vector<uint64_t>{0, 2000, 4000}));
  EXPECT_EQ(run.progress.back().message, "文件名比对中... 4000/4500");
}

TEST(CopyNameLayer, NothingToCompare) {
  test::DedupFixture fx;
  NameLayerRun run;
  EXPECT_TRUE(run(fx).empty());
  EXPECT_TRUE(run.progress.empty());
}

}  // namespace
}  // namespace kolvanet
