#include "dedup/video_signature.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "dedup/file_memo.h"
#include "dedup/video_layer.h"
#include "media_fixtures.h"
#include "platform/video_decoder.h"

namespace kolvanet {
namespace {

using test::quoted;

TEST(VideoSignature, SampleCounts) {
  struct Case {
    double duration;
    uint32_t n;
  } cases[] = {{0, 10}, {-3, 10}, {4, 10}, {10.9, 10}, {11, 11}, {45.7, 45}, {60, 60}, {7200, 60}, {1e30, 60}};
  for (const auto& c : cases) EXPECT_EQ(video_sample_count(c.duration), c.n) << c.duration;
}

TEST(VideoSignature, FrameShareCountsTheShorterListAndNeedsFiveFrames) {
  std::mt19937_64 rng(5);
  auto random_hash = [&] {
    PHash h;
    for (auto& w : h.words) w = rng();
    return h;
  };
  std::vector<PHash> sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back(random_hash());
  const std::vector<PHash> ten(sixty.begin(), sixty.begin() + 10);
  const std::vector<PHash> four(sixty.begin(), sixty.begin() + 4);
  std::vector<PHash> half(sixty.begin(), sixty.begin() + 5);
  for (int i = 0; i < 5; ++i) half.push_back(random_hash());
  EXPECT_DOUBLE_EQ(video_frame_share(sixty, ten), 1.0);  // every frame of the ten matches
  EXPECT_DOUBLE_EQ(video_frame_share(ten, sixty), 1.0);
  EXPECT_DOUBLE_EQ(video_frame_share(sixty, four), 0.0);  // too few frames to judge
  EXPECT_DOUBLE_EQ(video_frame_share(half, sixty), 0.5);
  EXPECT_DOUBLE_EQ(video_frame_share({}, sixty), 0.0);
}

TEST(VideoSignature, DurationWindow) {
  EXPECT_TRUE(video_durations_agree(60, 50));
  EXPECT_TRUE(video_durations_agree(50, 62.5));
  EXPECT_FALSE(video_durations_agree(60, 45));
  EXPECT_TRUE(video_durations_agree(0, 0));
  EXPECT_FALSE(video_durations_agree(0, 1));
}

// Leaders look only within their duration window and only at later signatures; members leave the
// comparison. Frames are shared by giving signatures the same hashes.
TEST(VideoSignature, ClustersAroundLeaders) {
  std::mt19937_64 rng(8);
  auto frames = [&] {
    std::vector<PHash> f(12);
    for (auto& h : f)
      for (auto& w : h.words) w = rng();
    return f;
  };
  const auto x = frames(), y = frames();
  auto sig = [](double d, std::vector<PHash> f) {
    VideoSignature s;
    s.duration = d;
    s.frame_hashes = std::move(f);
    return s;
  };
  // A–B match, B–C match, A–C do not: A leads {A, B}; C is alone. D–E share y at ratio 0.75: apart.
  const auto z = frames(), w = frames();
  std::vector<PHash> bc(x.begin(), x.begin() + 9);  // 9 of A's frames, 3 of its own
  bc.insert(bc.end(), z.begin(), z.begin() + 3);
  std::vector<PHash> c(x.begin() + 3, x.begin() + 9);  // 9 of B's frames but only 6 of A's
  c.insert(c.end(), z.begin(), z.begin() + 3);
  c.insert(c.end(), w.begin(), w.begin() + 3);
  const std::vector<VideoSignature> sigs = {sig(60, x), sig(20, y), sig(58, bc), sig(59, c), sig(15, y),
                                            sig(61, x), sig(22, y), sig(30, {})};
  EXPECT_EQ(cluster_video_signatures(sigs, 0.7), (std::vector<std::vector<size_t>>{{0, 2, 5}, {1, 6}}));
}

class VideoClips : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  }
  std::filesystem::path make(const std::string& name, const std::string& args) {
    const auto p = dir / name;
    EXPECT_TRUE(test::run("ffmpeg -v error -y " + args + " " + quoted(p))) << name;
    return p;
  }
  VideoSignature signature_of(const std::filesystem::path& p) {
    auto s = extract_video_signature({1, p.string(), p.filename().string(), "C盘", 1000}, nullptr, &memos);
    EXPECT_TRUE(s) << p;
    return s.value_or(VideoSignature{});
  }
  test::TempDir dir;
  LikenessMemos memos;  // as an application's duplicate state keeps them
};

TEST_F(VideoClips, ReencodesGroupOtherFootageAndCutsDoNot) {
  const auto original = make("original.mp4", "-f lavfi -i testsrc2=s=320x240:r=10:d=12 -c:v libx264 -pix_fmt yuv420p");
  const auto small = make("small.mp4", "-i " + quoted(original) + " -vf scale=160:120 -c:v mpeg4 -q:v 6");
  const auto bars = make("bars.mp4", "-f lavfi -i smptebars=s=320x240:r=10:d=12 -c:v libx264 -pix_fmt yuv420p");
  const auto minute = make("minute.mkv", "-f lavfi -i testsrc2=s=160x120:r=5:d=60 -c:v mpeg4 -q:v 4");
  const auto cut = make("cut.mkv", "-i " + quoted(minute) + " -t 45 -c:v mpeg4 -q:v 4");
  std::vector<VideoSignature> sigs;
  for (const auto& p : {original, small, bars, minute, cut}) sigs.push_back(signature_of(p));
  if (HasFailure()) return;
  EXPECT_NEAR(sigs[0].duration, 12, 0.2);
  EXPECT_EQ(sigs[0].frame_hashes.size(), 12u);
  EXPECT_EQ(sigs[3].frame_hashes.size(), 60u);
  EXPECT_EQ(sigs[4].frame_hashes.size(), 45u);
  EXPECT_GE(video_frame_share(sigs[0].frame_hashes, sigs[1].frame_hashes), 0.7);
  EXPECT_LT(video_frame_share(sigs[0].frame_hashes, sigs[2].frame_hashes), 0.2);
  // The cut shows the same footage; only its duration keeps it apart.
  EXPECT_GE(video_frame_share(sigs[3].frame_hashes, sigs[4].frame_hashes), 0.7);
  EXPECT_EQ(cluster_video_signatures(sigs, 0.7), (std::vector<std::vector<size_t>>{{0, 1}}));
}

// Also a clip of one flat colour fading in brightness: its frames carry no bits and are left out.
TEST_F(VideoClips, TinySoundOnlyAndFlatFilesHaveEmptySignatures) {
  const auto tiny = make("tiny.mp4", "-f lavfi -i testsrc2=s=16x16:r=10:d=3 -c:v libx264 -pix_fmt yuv420p");
  const auto sound = make("sound.mp4", "-f lavfi -i sine=d=3 -c:a aac");
  const auto flat = make("flat.mp4", "-f lavfi -i color=c=navy:s=320x240:r=10:d=3 -vf fade=in:0:30 -c:v libx264 -pix_fmt yuv420p");
  for (const auto& p : {tiny, sound, flat}) {
    const auto s = signature_of(p);
    EXPECT_NEAR(s.duration, 3, 0.1) << p;
    EXPECT_TRUE(s.frame_hashes.empty()) << p;
  }
  EXPECT_FALSE(extract_video_signature({1, (dir / "gone.mp4").string(), "gone.mp4", "C盘", 1000}));
  test::write_file(dir / "junk.mp4", std::string(5000, 'j'));
  EXPECT_FALSE(extract_video_signature({1, (dir / "junk.mp4").string(), "junk.mp4", "C盘", 5000}));
}

// A stopped extraction gives no signature and is not remembered; an unchanged file is answered from
// the memos, a rewritten one is read again.
TEST_F(VideoClips, StoppedAndChangedFilesAreReadAgain) {
  const auto clip = make("clip.mp4", "-f lavfi -i testsrc2=s=320x240:r=10:d=12 -c:v libx264 -pix_fmt yuv420p");
  const VideoCandidate c{1, clip.string(), "clip.mp4", "C盘", 1000};
  const std::atomic<bool> stop{true};
  EXPECT_FALSE(extract_video_signature(c, &stop, &memos));
  const auto first = signature_of(clip);
  EXPECT_EQ(first.frame_hashes.size(), 12u);
  EXPECT_EQ(signature_of(clip).frame_hashes, first.frame_hashes);
  make("clip.mp4", "-f lavfi -i smptebars=s=320x240:r=10:d=12 -c:v libx264 -pix_fmt yuv420p");
  EXPECT_LT(video_frame_share(first.frame_hashes, signature_of(clip).frame_hashes), 0.2);
}

}  // namespace
}  // namespace kolvanet
