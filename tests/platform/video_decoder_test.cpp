#include "platform/video_decoder.h"

#include <gtest/gtest.h>

#include "media_fixtures.h"
#include "thumbnail/thumbnail_cache.h"
#include "thumbnail/video_thumbnails.h"
#include "platform/image_codec.h"

namespace kolvanet {
namespace {

using test::quoted;

class VideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  }
  test::TempDir dir;
};

// The mean colour of a picture's centre.
std::array<int, 3> centre(const Image& img) {
  const uint8_t* p = img.row(img.height / 2) + size_t(img.width / 2) * img.channels;
  return {p[0], p[1], p[2]};
}

bool is_blue(const Image& img) {
  auto c = centre(img);
  return c[2] > 200 && c[0] < 40 && c[1] < 40;
}

TEST_F(VideoTest, TenSecondClipGivesTheFrameAfterFiveSeconds) {
  const auto clip = dir / "clip.mp4";
  ASSERT_TRUE(test::make_video(clip, {{"red", 5}, {"blue", 5}}));
  auto decoder = VideoDecoder::open_file(clip);
  ASSERT_TRUE(decoder);
  EXPECT_EQ(decoder->width(), 480);
  EXPECT_NEAR(decoder->duration_seconds().value_or(0), 10.0, 0.2);

  ThumbnailManager manager(dir / "thumbs");
  ASSERT_TRUE(video_thumbnail_from_file(clip.string(), manager.cache_dir));
  const auto cached = thumbnail_cache_path(manager.cache_dir, clip.string());
  // ffprobe judges the stored thumbnail's size; our decoder its colour.
  EXPECT_EQ(test::output_of("ffprobe -v error -show_entries stream=width,height,codec_name -of csv=p=0 " +
                            quoted(cached)),
            "mjpeg,300,168");
  auto thumb = decode_image_file(cached, ImageFormat::Jpeg);
  ASSERT_TRUE(thumb);
  EXPECT_TRUE(is_blue(*thumb));
  // An existing thumbnail is kept and answers true without decoding again.
  test::write_file(clip, "gone");
  EXPECT_TRUE(video_thumbnail_from_file(clip.string(), manager.cache_dir));
}

TEST_F(VideoTest, ShortClipGivesItsFirstFrame) {
  const auto clip = dir / "short.mp4";
  ASSERT_TRUE(test::make_video(clip, {{"lime", 1}, {"yellow", 2}}, "320x320"));
  auto frame = first_video_frame(clip);
  ASSERT_TRUE(frame);
  auto c = centre(*frame);
  EXPECT_LT(c[0], 40);
  EXPECT_GT(c[1], 200);
  ThumbnailManager manager(dir / "thumbs");
  auto cached = video_thumbnail_from_temp(clip, "phone/DCIM/a.mp4", manager.cache_dir, 300);
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, thumbnail_cache_path(manager.cache_dir, "phone/DCIM/a.mp4"));
}

// A portrait phone video is 1,080 pixels wide, not a multiple of 16: swscale's RGB rows once ran past
// the end of the picture's buffer and corrupted the heap, and the thumbnail tool died freeing it. Run as
// its own process, whose heap is small enough for the damage to show; its picture is judged by ffprobe.
TEST_F(VideoTest, FramesOfWidthsOffSimdBlocksStayInTheirBuffer) {
  for (const char* size : {"1080x1920", "40x24"}) {
    SCOPED_TRACE(size);
    const auto clip = dir / (std::string(size) + ".mp4");
    const auto out = dir / (std::string(size) + ".jpg");
    ASSERT_TRUE(test::run("ffmpeg -v error -f lavfi -i testsrc2=s=" + std::string(size) +
                          ":r=5:d=1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p " + quoted(clip)));
    EXPECT_TRUE(test::run(quoted(KOLVANET_DEV_PROGRAM) + " thumbnail " + quoted(clip) + " " + quoted(out)));
    EXPECT_EQ(test::output_of("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + quoted(out)),
              std::string(size) == "40x24" ? "300,180" : "168,300");
  }
}

TEST_F(VideoTest, OpensFromMemory) {
  const auto clip = dir / "clip.mkv";
  ASSERT_TRUE(test::make_video(clip, {{"red", 5}, {"blue", 2}}));
  const std::string bytes = test::read_file(clip);
  auto decoder = VideoDecoder::open_memory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ASSERT_TRUE(decoder);
  auto frame = decoder->frame_at(5.0);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(is_blue(*frame));
  auto first = decoder->first_frame();
  ASSERT_TRUE(first);
  EXPECT_GT(centre(*first)[0], 200);
  // A head cut short still opens or fails cleanly.
  for (size_t n : {size_t(0), size_t(100), bytes.size() / 3})
    first_video_frame_in_memory(reinterpret_cast<const uint8_t*>(bytes.data()), n);
}

TEST_F(VideoTest, PlaylistsRenamedAsVideosOpenNothing) {
  const auto real = dir / "real.mp4";
  ASSERT_TRUE(test::make_video(real, {{"red", 1}}));
  const auto hls = dir / "playlist.mp4";
  test::write_file(hls, "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + real.string() +
                            "\n#EXTINF:10,\nhttp://127.0.0.1:9/x.ts\n#EXT-X-ENDLIST\n");
  const auto concat = dir / "concat.mp4";
  test::write_file(concat, "ffconcat version 1.0\nfile '" + real.string() + "'\n");
  const auto garbage = dir / "garbage.mp4";
  test::write_file(garbage, std::string(4096, 'x'));
  for (const auto& p : {hls, concat, garbage}) {
    EXPECT_FALSE(VideoDecoder::open_file(p)) << p;
    const std::string bytes = test::read_file(p);
    EXPECT_FALSE(VideoDecoder::open_memory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) << p;
  }
  ThumbnailManager manager(dir / "thumbs");
  EXPECT_FALSE(video_thumbnail_from_file(hls.string(), manager.cache_dir));
  EXPECT_FALSE(video_thumbnail_from_file((dir / "missing.mp4").string(), manager.cache_dir));
}

// The planes handed out are read through their real strides: a red half and a blue half stay apart
// on every row of a 170-pixel-wide frame (rows padded by the decoder), whether the decoder gives
// planar 4:2:0, interleaved NV12 or RGB that is converted.
TEST_F(VideoTest, YuvFramesReadThroughTheirStrides) {
  struct Case {
    const char* name;
    const char* codec;
  } cases[] = {{"planar.mkv", "-c:v mpeg4 -q:v 2 -pix_fmt yuv420p"},
               {"nv12.avi", "-c:v rawvideo -pix_fmt nv12"},
               {"rgb.mkv", "-c:v png -pix_fmt rgb24"}};
  for (const auto& c : cases) {
    const auto clip = dir / c.name;
    ASSERT_TRUE(test::run("ffmpeg -v error -y -f lavfi -i color=c=red:s=86x96:r=5:d=2 -f lavfi -i "
                          "color=c=blue:s=84x96:r=5:d=2 -filter_complex hstack " + std::string(c.codec) + " " +
                          quoted(clip)))
        << c.name;
    auto decoder = VideoDecoder::open_file(clip);
    ASSERT_TRUE(decoder) << c.name;
    for (double t : {0.0, 0.4, 1.2}) {
      auto f = decoder->yuv_frame_at(t);
      ASSERT_TRUE(f) << c.name << " at " << t;
      ASSERT_EQ(f->width, 170);
      ASSERT_EQ(f->height, 96);
      for (int y = 0; y < f->height; y += 5) {
        EXPECT_NEAR(f->y_at(10, y), 81, 6) << c.name << " row " << y;
        EXPECT_GT(f->cr_at(10, y), 80) << c.name << " row " << y;
        EXPECT_NEAR(f->y_at(160, y), 41, 6) << c.name << " row " << y;
        EXPECT_GT(f->cb_at(160, y), 80) << c.name << " row " << y;
      }
    }
  }
}

TEST_F(VideoTest, AudioOnlyFilesOpenForTheirDurationWhenAllowed) {
  const auto clip = dir / "sound.mp4";
  ASSERT_TRUE(test::run("ffmpeg -v error -y -f lavfi -i sine=d=3 -c:a aac " + quoted(clip)));
  EXPECT_FALSE(VideoDecoder::open_file(clip));
  auto decoder = VideoDecoder::open_file(clip, VideoOpen::AllowAudioOnly);
  ASSERT_TRUE(decoder);
  EXPECT_FALSE(decoder->has_video());
  EXPECT_EQ(decoder->width(), 0);
  EXPECT_NEAR(decoder->duration_seconds().value_or(0), 3.0, 0.1);
  EXPECT_FALSE(decoder->frame_at(1.0));
  EXPECT_FALSE(decoder->yuv_frame_at(1.0));
  EXPECT_FALSE(decoder->first_frame());
}

}  // namespace
}  // namespace kolvanet
