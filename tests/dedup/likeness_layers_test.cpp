// The picture and video likeness layers on real files made by ImageMagick and ffmpeg, their best
// members, their progress, and both layers inside a whole analysis run.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "dedup/document_layer.h"
#include "dedup/phash_layer.h"
#include "dedup/video_layer.h"
#include "dedup_fixture.h"
#include "media_fixtures.h"

namespace kolvanet {
namespace {

using test::DedupFixture;
using test::quoted;

// Runs one layer on its own, outside the analysis run, and keeps the progress and issues it
// reported so that a test can read them afterwards. Both add up over calls, so use a new object
// for each run whose messages or issue count are compared.
struct LayerCall {
  std::vector<DedupProgress> progress;
  LayerIssues issues;
  // A template so that both the lambdas and the plain function pointers of the cancel test can be
  // passed.
  template <typename Layer>
  std::vector<DedupGroup> operator()(DedupFixture& fx, Layer layer) {
    DedupProgressSink sink = [&](DedupProgress p) { progress.push_back(std::move(p)); };
    KeepScorer keep;
    const std::vector<std::string> sources;
    // The layer watches the fixture's own cancel flag, so a test cancels by setting
    // fx.state().cancel before the call.
    DedupLayerContext ctx{*fx.db, sources, sink, keep, issues, &fx.state().cancel};
    return layer(ctx);
  }
  // Flattens each report to "phase current/total message", for example "extracting 7/8 视频关键帧提取:
  // 7/8", so that one comparison covers the content, number and order of all reports.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& p : progress)
      out.push_back(p.phase + " " + std::to_string(p.current) + "/" + std::to_string(p.total) + " " + p.message);
    return out;
  }
};

// Each group as its member names (in member order) and the name of the member marked best.
std::vector<std::pair<std::vector<std::string>, std::string>> named(const std::vector<DedupGroup>& groups) {
  std::vector<std::pair<std::vector<std::string>, std::string>> out;
  for (const auto& g : groups) {
    std::vector<std::string> names;
    // Stays empty when no member is marked, which then shows up as a mismatch in the caller's
    // comparison.
    std::string best;
    for (const auto& f : g.files) {
      names.push_back(f.file_name);
      if (f.is_best) {
        best = f.file_name;
        EXPECT_EQ(g.best_file_id, f.file_id);
      }
    }
    out.emplace_back(names, best);
  }
  return out;
}

class PhotoLayer : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp also keeps the test body from running, so the tests need no check of their
  // own.
  void SetUp() override {
    if (!test::have_tool("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  }
  // The argument make holds everything convert needs except the output file. The numbers w and h
  // only fill the catalogued resolution and do not resize anything; with w at 0 the columns are
  // left untouched, which stands for an unknown resolution.
  int64_t picture(const std::string& name, const std::string& make, int w = 0, int h = 0) {
    const auto p = pics / name;
    EXPECT_TRUE(test::run("convert " + make + " " + quoted(p))) << name;
    // The row is added after the conversion because it records the size of the real file.
    const int64_t id = fx.add_row(p.string(), int64_t(std::filesystem::file_size(p)), "C盘", "local", "image");
    if (w) fx.db->write_lock()->execute("UPDATE files SET resolution_width = ?1, resolution_height = ?2 WHERE id = ?3", w, h, id);
    return id;
  }
  DedupFixture fx;
  // Initialised from fx.dir, so it must stay declared after fx.
  std::filesystem::path pics = fx.dir / "pics";
};

// Originals with resized and re-encoded copies group; a copy under 5 % of the largest member's
// size leaves its group; the best photo is the one of higher resolution and size, and of equal
// scores the last; a file that is not what its name says is reported and skipped; a file that is
// gone is skipped silently.
TEST_F(PhotoLayer, OriginalsAndTheirCopiesGroupWithTheirBestPhotos) {
  // convert does not create missing directories, so this has to come before the first picture.
  std::filesystem::create_directories(pics);
  const auto logo = pics / "logo.png", wizard = pics / "wizard.png", rose = pics / "rose.png";
  picture("logo.png", "logo: -resize 1280x960", 1280, 960);
  picture("wizard.png", "wizard: -resize 1000x1300", 1000, 1300);
  picture("rose.png", "rose: -resize 800x520");
  // Copies are made from the files written above, so the originals must come first. The order of
  // these calls is also the order in which the expected groups list their members.
  picture("logo_3q.png", quoted(logo) + " -resize 75%", 960, 720);
  picture("wizard_q.jpg", quoted(wizard) + " -resize 75% -quality 85", 750, 975);
  // Belongs to no group; the fixed seed makes the fractal the same in each run.
  picture("plasma.jpg", "-size 900x700 -seed 5 plasma:fractal");
  picture("logo_half.jpg", quoted(logo) + " -resize 50% -quality 70", 640, 480);
  picture("wizard_tiny.jpg", quoted(wizard) + " -resize 25% -quality 90", 250, 325);
  picture("rose_copy.png", quoted(rose));
  // PNG bytes under a .jpg name: this is the one file expected to leave an issue.
  test::write_file(pics / "png_inside.jpg", test::read_file(logo));
  fx.add_row((pics / "png_inside.jpg").string(), int64_t(std::filesystem::file_size(logo)), "C盘", "local", "image");
  fx.add_row((pics / "gone.jpg").string(), 50000, "C盘", "local", "image");
  fx.add_row((pics / "small.jpg").string(), 10240, "C盘", "local", "image");  // not over the size floor
  // Checks the premise of the test, since file sizes depend on the installed encoder: were the
  // tiny copy 5 % or more, it would rightly stay in the wizard group.
  ASSERT_LT(double(std::filesystem::file_size(pics / "wizard_tiny.jpg")) / double(std::filesystem::file_size(wizard)),
            0.05);

  LayerCall call;
  const auto groups = call(fx, [](DedupLayerContext& ctx) { return detect_phash_duplicates(ctx); });
  using Named = std::vector<std::pair<std::vector<std::string>, std::string>>;
  EXPECT_EQ(named(groups), (Named{{{"logo.png", "logo_3q.png", "logo_half.jpg"}, "logo.png"},
                                  {{"wizard.png", "wizard_q.jpg"}, "wizard.png"},
                                  {{"rose.png", "rose_copy.png"}, "rose_copy.png"}}));
  ASSERT_EQ(groups.size(), 3u);
  for (size_t i = 0; i < groups.size(); ++i) {
    const auto& g = groups[i];
    EXPECT_EQ(g.group_id, "phash_" + std::to_string(i + 1));
    EXPECT_EQ(g.layer, DedupLayer::Content);
    EXPECT_EQ(g.content_type, ContentType::Photo);
    EXPECT_EQ(g.match_reason, "像素视觉相似");
    uint64_t total = 0;
    for (const auto& f : g.files) {
      total += f.file_size;
      EXPECT_EQ(f.match_confidence, 0.85);
      EXPECT_EQ(f.file_type, "image");
    }
    EXPECT_EQ(g.total_size_bytes, total);
  }
  // Eleven candidates are the nine pictures plus png_inside.jpg and gone.jpg; small.jpg sits
  // exactly at the floor and is not counted. Only the nine that could be hashed go on to the
  // comparison.
  EXPECT_EQ(call.messages(), (std::vector<std::string>{"hashing 0/11 计算 pHash: 0", "hashing 9/11 计算 pHash: 9/11",
                                                        "comparing 0/9 BK-tree 比较中，已加载 9 条哈希"}));
  EXPECT_EQ(call.issues.count(), 1u);
  // rfind with position 0 yields 0 only when the text starts with the given prefix, so the rest of
  // the decoder's message may vary.
  EXPECT_EQ(call.issues.summary().rfind("[dedup] phash FAIL: The file's data cannot be decoded as JPEG", 0), 0u)
      << call.issues.summary();
}

TEST(PhotoLayerEmpty, NoCandidateStillReportsBothSteps) {
  DedupFixture fx;
  LayerCall call;
  EXPECT_TRUE(call(fx, [](DedupLayerContext& ctx) { return detect_phash_duplicates(ctx); }).empty());
  EXPECT_EQ(call.messages(),
            (std::vector<std::string>{"hashing 0/0 计算 pHash: 0", "comparing 0/0 BK-tree 比较中，已加载 0 条哈希"}));
}

// The photo score: 0.4 × resolution share of 12 MP (0.5 when unknown) + 0.15 + 0.2 × size rank +
// 0.1 when tagged; the last of equal scores is best; every quality score becomes 0.4 × keep score +
// 0.6 × photo score.
TEST(BestPhoto, ScoresAndTies) {
  DedupFixture fx;
  // A width of 0 means the resolution is left unknown.
  struct Member {
    int64_t size;
    int w, h;
    bool tagged;
  };
  // The photo scores are those before the keep score is mixed in. In the first case 12 MP gives
  // 0.4 + 0.15 = 0.55, 3 MP gives 0.1 + 0.15 = 0.25 and unknown gives 0.2 + 0.15 = 0.35; equal
  // sizes earn nothing for rank. In the second the smallest earns 0, the middle one 0.1 and the
  // largest 0.2.
  struct Case {
    const char* name;
    std::vector<Member> members;
    size_t best;
    std::vector<double> photo_scores;
  } cases[] = {
      {"resolution", {{5'000'000, 4000, 3000, false}, {5'000'000, 2000, 1500, false}, {5'000'000, 0, 0, false}}, 0,
       {0.55, 0.25, 0.35}},
      {"size rank", {{1'000'000, 0, 0, false}, {3'000'000, 0, 0, false}, {2'000'000, 0, 0, false}}, 1,
       {0.35, 0.55, 0.45}},
      {"tag", {{2'000'000, 0, 0, true}, {2'000'000, 0, 0, false}}, 0, {0.45, 0.35}},
      {"equal", {{2'000'000, 0, 0, false}, {2'000'000, 0, 0, false}, {2'000'000, 0, 0, false}}, 2, {0.35, 0.35, 0.35}},
  };
  // The first tag in the fresh table gets id 1, which the file_tags insert below relies on.
  fx.db->write_lock()->execute("INSERT INTO tags (name) VALUES ('family')");
  // Runs on across the cases because they share one database, so each row gets a path of its own.
  int n = 0;
  for (const auto& c : cases) {
    DedupGroup g;
    for (const auto& m : c.members) {
      const int64_t id = fx.add_row("/p/" + std::to_string(++n) + ".jpg", m.size, "C盘", "local", "image");
      auto w = fx.db->write_lock();
      if (m.w) w->execute("UPDATE files SET resolution_width = ?1, resolution_height = ?2 WHERE id = ?3", m.w, m.h, id);
      if (m.tagged) w->execute("INSERT INTO file_tags (file_id, tag_id) VALUES (?1, 1)", id);
      DuplicateFile f;
      f.file_id = id;
      f.file_size = uint64_t(m.size);
      f.quality_score = 0.5;  // as if the keep score were 0.5
      g.files.push_back(f);
    }
    choose_best_photo(*fx.db, g);
    EXPECT_EQ(g.best_file_id, g.files[c.best].file_id) << c.name;
    for (size_t i = 0; i < g.files.size(); ++i) {
      EXPECT_EQ(g.files[i].is_best, i == c.best) << c.name;
      // For the 12 MP photo: 0.4 × 0.5 + 0.6 × 0.55 = 0.53.
      EXPECT_NEAR(g.files[i].quality_score, 0.4 * 0.5 + 0.6 * c.photo_scores[i], 1e-12) << c.name << " " << i;
    }
  }
}

TEST(PhotoSizeShare, KeepsMembersOfAtLeastFivePercent) {
  std::vector<DuplicateFile> members(3);
  // The limit is 5 % of 5,000,000 = 250,000 bytes. The last member lies exactly on it and stays;
  // 100,000 bytes is 2 % and goes.
  members[0].file_size = 5'000'000, members[1].file_size = 100'000, members[2].file_size = 250'000;
  const auto kept = retain_photo_size_share(members, 5'000'000);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].file_size, 250'000u);
}

class VideoLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    std::filesystem::create_directories(clips);
  }
  // Here make holds the input and the encoding options; ffmpeg picks the container from the
  // extension of name.
  int64_t clip(const std::string& name, const std::string& make) {
    const auto p = clips / name;
    EXPECT_TRUE(test::run("ffmpeg -v error -y " + make + " " + quoted(p))) << name;
    // Catalogued over the size floor also when the clip is smaller (the 16 × 16 one).
    return fx.add_row(p.string(), std::max<int64_t>(int64_t(std::filesystem::file_size(p)), 20000), "C盘", "local",
                      "video");
  }
  DedupFixture fx;
  std::filesystem::path clips = fx.dir / "clips";
};

// A clip and its 160 × 120 re-encode group (the one of the higher quality score is best); other
// footage, a 45 s cut of a 60 s clip, a 16 × 16 clip and a sound-only file do not; a file gone from
// disk is left out of the count of signatures.
TEST_F(VideoLayer, ReencodesGroupAndTheRestDoNot) {
  clip("original.mp4", "-f lavfi -i testsrc2=s=320x240:r=10:d=12 -c:v libx264 -pix_fmt yuv420p");
  clip("bars.mp4", "-f lavfi -i smptebars=s=320x240:r=10:d=12 -c:v libx264 -pix_fmt yuv420p");
  // Reads original.mp4, so that clip must be made first. The low -q:v keeps the quality, and with
  // it the size, high enough for the 30 % share checked below.
  clip("small.mkv", "-i " + quoted(clips / "original.mp4") + " -vf scale=160:120 -c:v mpeg4 -q:v 2");
  clip("minute.mkv", "-f lavfi -i mandelbrot=s=160x120:r=5 -t 60 -c:v mpeg4 -q:v 3");
  // The same footage as minute.mkv but only 45 / 60 = 75 % of its length, which is too short to
  // match.
  clip("cut.mkv", "-i " + quoted(clips / "minute.mkv") + " -t 45 -c:v mpeg4 -q:v 3");
  clip("tiny.mp4", "-f lavfi -i testsrc2=s=16x16:r=10:d=12 -c:v libx264 -pix_fmt yuv420p");
  clip("sound.mp4", "-f lavfi -i sine=d=12 -c:a aac -b:a 64k");
  fx.add_row((clips / "gone.mp4").string(), 50000, "C盘", "local", "video");
  const auto original = std::filesystem::file_size(clips / "original.mp4");
  // A premise, not a result: a re-encode below 30 % of the original would be dropped for its size
  // and leave no group.
  ASSERT_GE(double(std::filesystem::file_size(clips / "small.mkv")) / double(original), 0.3);

  LayerCall call;
  const auto groups = call(fx, [](DedupLayerContext& ctx) { return detect_video_duplicates(ctx); });
  ASSERT_EQ(groups.size(), 1u);
  const auto& g = groups[0];
  ASSERT_EQ(g.files.size(), 2u);
  EXPECT_EQ(g.files[0].file_name, "original.mp4");
  EXPECT_EQ(g.files[1].file_name, "small.mkv");
  // Which clip scores higher depends on the sizes the encoder produced, so the expected best is
  // read from the scores; on a tie this test expects the first.
  const size_t best = g.files[1].quality_score > g.files[0].quality_score ? 1 : 0;
  EXPECT_TRUE(g.files[best].is_best);
  EXPECT_FALSE(g.files[1 - best].is_best);
  EXPECT_EQ(g.best_file_id, g.files[best].file_id);
  EXPECT_EQ(g.group_id, "video_1");
  EXPECT_EQ(g.layer, DedupLayer::Content);
  EXPECT_EQ(g.content_type, ContentType::Video);
  EXPECT_EQ(g.match_reason, "视频相似");
  KeepScorer keep;
  for (const auto& f : g.files) {
    EXPECT_EQ(f.match_confidence, 0.75);
    EXPECT_EQ(f.file_type, "video");
    // 12 s: ln(12) / 6 is over 0.2, so the duration adds 0.2.
    EXPECT_NEAR(f.quality_score,
                std::min(keep(f.file_name, f.file_path, int64_t(f.file_size), f.source, "video") + 0.2, 1.0), 1e-9);
  }
  // Of the eight rows only gone.mp4 yields no signature. The tiny and the sound-only clip are
  // counted among the seven although they end up in no group.
  EXPECT_EQ(call.messages(), (std::vector<std::string>{"extracting 0/8 视频关键帧提取: 0/8",
                                                        "extracting 7/8 视频关键帧提取: 7/8"}));
}

// The second row is exactly at the size floor, so one candidate is left and there is nothing to
// compare. Unlike the picture layer, which reports both its steps even with no candidate, this one
// stays silent.
TEST(VideoLayerFew, FewerThanTwoVideosSendNothing) {
  DedupFixture fx;
  fx.add_row("/v/a.mp4", 50000, "C盘", "local", "video");
  fx.add_row("/v/b.mp4", 10240, "C盘", "local", "video");
  LayerCall call;
  EXPECT_TRUE(call(fx, [](DedupLayerContext& ctx) { return detect_video_duplicates(ctx); }).empty());
  EXPECT_TRUE(call.progress.empty());
}

// With the cancel asked, the picture, video and document layers stop before they read a file (the
// same unreadable files are noted as failures when the layer runs) and store nothing.
TEST(LikenessLayersCancel, EachLayerStopsBeforeReadingAFile) {
  struct Case {
    const char* type;
    const char* extension;
    std::vector<DedupGroup> (*layer)(DedupLayerContext&);
    // How many issues an uncancelled run notes for the two unreadable files. Unreadable videos
    // leave none, so for that layer only the exception tells a cancelled run from a full one.
    size_t failures_when_run;
  } cases[] = {{"image", ".jpg", detect_phash_duplicates, 2},
               {"video", ".mp4", detect_video_duplicates, 0},
               {"document", ".pdf", detect_document_duplicates, 2}};
  for (const auto& c : cases) {
    for (bool cancel : {true, false}) {
      // A new fixture for each pass, so neither rows nor the cancel flag carry over.
      DedupFixture fx;
      test::TempDir dir;
      for (const char* name : {"a", "b"}) {
        const auto path = dir / (std::string(name) + c.extension);
        // Large enough to pass the size floor, yet valid in none of the three formats.
        test::write_file(path, std::string(20000, 'x'));
        fx.add_row(path.string(), 20000, "C盘", "local", c.type);
      }
      fx.state().cancel = cancel;
      LayerCall call;
      if (cancel) {
        // Cancelling ends the layer by an exception, so a caller cannot mistake it for a run that
        // found nothing.
        EXPECT_THROW(call(fx, c.layer), DedupCancelled) << c.type;
        EXPECT_EQ(call.issues.count(), 0u) << c.type;
      } else {
        EXPECT_TRUE(call(fx, c.layer).empty()) << c.type;
        EXPECT_EQ(call.issues.count(), c.failures_when_run) << c.type;
      }
    }
  }
}

TEST(VideoSizeShare, KeepsMembersOfAtLeastThirtyPercent) {
  std::vector<DuplicateFile> members(3);
  members[0].file_size = 100, members[1].file_size = 35, members[2].file_size = 20;
  // The second argument is the size the shares are measured against: 35 of 100 is over 30 % and
  // stays, 20 is not.
  const auto kept = retain_video_size_share(members, 100);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].file_size, 35u);
}

// Both layers run inside the analysis: their progress reaches the page under their keys, their
// groups are stored and announced.
TEST(LikenessLayersInTheRun, ProgressAndGroupsUnderTheirKeys) {
  if (!test::have_tool("convert") || !test::have_tool("ffmpeg")) GTEST_SKIP() << "ImageMagick or ffmpeg missing";
  DedupFixture fx;
  const auto media = fx.dir / "media";
  std::filesystem::create_directories(media);
  ASSERT_TRUE(test::run("convert wizard: -resize 1000x1300 " + quoted(media / "wizard.png")));
  // The copies here are made from the files of the commands before them, and each step is an
  // ASSERT because the later ones need its output.
  ASSERT_TRUE(test::run("convert " + quoted(media / "wizard.png") + " -resize 80% -quality 85 " + quoted(media / "w.jpg")));
  ASSERT_TRUE(test::run("ffmpeg -v error -y -f lavfi -i testsrc2=s=320x240:r=10:d=11 -c:v libx264 -pix_fmt yuv420p " +
                        quoted(media / "a.mp4")));
  ASSERT_TRUE(test::run("ffmpeg -v error -y -i " + quoted(media / "a.mp4") + " -c:v libx264 -crf 30 " + quoted(media / "b.mkv")));
  for (const char* name : {"wizard.png", "w.jpg"})
    fx.add_row((media / name).string(), int64_t(std::filesystem::file_size(media / name)), "C盘", "local", "image");
  for (const char* name : {"a.mp4", "b.mkv"})
    fx.add_row((media / name).string(), int64_t(std::filesystem::file_size(media / name)), "C盘", "local", "video");

  // The worker is called directly on this thread, so the test sets the running flag itself, and
  // all events have arrived when the loop below reads them.
  fx.state().running = true;
  dedup_worker(fx.app, {}, dedup_layer_table());
  // A set keeps each phase once, however many reports were sent, so the check does not depend on
  // their number or order.
  std::map<std::string, std::set<std::string>> phases;
  std::map<std::string, int> groups;
  for (const auto& [name, payload] : fx.sink->events()) {
    if (name == "dedup:progress") {
      const auto j = nlohmann::json::parse(payload);
      phases[j["layer"].get<std::string>()].insert(j["phase"].get<std::string>());
    } else if (name == "dedup:complete") {
      const auto j = nlohmann::json::parse(payload);
      groups[j["layer"].get<std::string>()] = j["group_count"].get<int>();
    }
  }
  EXPECT_EQ(phases["phash"], (std::set<std::string>{"hashing", "comparing"}));
  EXPECT_EQ(phases["video"], (std::set<std::string>{"extracting"}));
  // A layer that announced no completion would read as 0 here and fail the check.
  EXPECT_EQ(groups["phash"], 1);
  EXPECT_EQ(groups["video"], 1);
  const auto page = fx.state().results.page("video", 0, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->groups.size(), 1u);
  // A layer called on its own only marks the best and leaves the order alone, as with
  // rose_copy.png in second place above.
  EXPECT_TRUE(page->groups[0].files[0].is_best);  // the run puts the best first
}

}  // namespace
}  // namespace kolvanet
