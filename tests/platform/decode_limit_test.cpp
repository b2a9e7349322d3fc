#include "platform/decode_limit.h"

#include <gtest/gtest.h>

#include <random>

#include "media_fixtures.h"
#include "platform/image_codec.h"
#include "platform/video_decoder.h"

namespace kolvanet {
namespace {

// A limit that answers true from its `trip`-th question on, counting the questions.
struct CountingLimit {
  int trip;
  int asked = 0;
  DecodeLimitTest test() {
    return [this] { return ++asked >= trip; };
  }
};

Image noise(int w, int h) {
  std::mt19937 rng(5);
  Image img(w, h, 3);
  for (auto& v : img.pixels) v = uint8_t(rng());
  return img;
}

std::optional<Image> decode(ImageFormat format, const std::string& bytes) {
  return decode_image(format, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Each picture decoder asks the limit at its progress points and gives up at its first true answer;
// without a limit, or with one that never trips, the same bytes decode. HEIF and animated WebP decode
// in one call of their library, asked before and after it.
TEST(DecodeLimit, PictureDecodesStopAtTheFirstTrueAnswer) {
  struct Case {
    ImageFormat format;
    std::string bytes;
    int points;  // progress points at least
  };
  std::vector<Case> cases = {{ImageFormat::Jpeg, *encode_jpeg(noise(900, 600), 90), 10}};
  test::TempDir dir;
  // Made by ImageMagick (and libheif's encoder): name, format, conversion options, progress points.
  const struct {
    const char* name;
    ImageFormat format;
    const char* options;
    int points;
  } made[] = {
      {"p.png", ImageFormat::Png, "-size 400x300 plasma:fractal", 10},
      {"p.gif", ImageFormat::Gif, "-size 400x300 plasma:fractal", 10},
      {"p.bmp", ImageFormat::Bmp, "-size 400x300 plasma:fractal", 10},
      {"p.webp", ImageFormat::Webp, "-size 900x600 xc: +noise Random -quality 95", 10},
      {"p.tif", ImageFormat::Tiff, "-size 2000x640 plasma:fractal -compress zip", 3},
      {"a.webp", ImageFormat::Webp, "-delay 10 -size 64x64 xc:red xc:blue -loop 0", 2},
  };
  if (test::have_tool("convert"))
    for (const auto& m : made)
      if (test::run(std::string("convert ") + m.options + " " + test::quoted(dir / m.name)))
        cases.push_back({m.format, test::read_file(dir / m.name), m.points});
  if (test::have_tool("convert") && test::have_tool("heif-enc") &&
      test::run("convert -size 256x192 plasma:fractal " + test::quoted(dir / "h.png")) &&
      test::run("heif-enc -q 60 -o " + test::quoted(dir / "h.heic") + " " + test::quoted(dir / "h.png")))
    cases.push_back({ImageFormat::Heif, test::read_file(dir / "h.heic"), 2});
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.format));
    ASSERT_FALSE(c.bytes.empty());
    EXPECT_TRUE(decode(c.format, c.bytes));
    CountingLimit never{1 << 30};
    {
      const DecodeLimitScope scope(never.test());
      EXPECT_TRUE(decode(c.format, c.bytes));
    }
    EXPECT_GE(never.asked, c.points) << "progress points";
    CountingLimit soon{2};
    {
      const DecodeLimitScope scope(soon.test());
      EXPECT_FALSE(decode(c.format, c.bytes));
    }
    EXPECT_EQ(soon.asked, 2);
    EXPECT_TRUE(decode(c.format, c.bytes)) << "the scope ended with its block";
  }
}

// The innermost scope holds; the outer one is back when it ends.
TEST(DecodeLimit, ScopesNest) {
  EXPECT_FALSE(decode_limit_reached());
  const DecodeLimitScope outer([] { return true; });
  EXPECT_TRUE(decode_limit_reached());
  {
    const DecodeLimitScope inner([] { return false; });
    EXPECT_FALSE(decode_limit_reached());
  }
  EXPECT_TRUE(decode_limit_reached());
}

// A video stops at the read or packet after the limit trips, whether it is being opened or decoded:
// every frame asked for after that is none.
TEST(DecodeLimit, VideoStopsAtTheNextReadOrPacket) {
  if (!test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  test::TempDir dir;
  const auto path = dir / "v.mp4";
  ASSERT_TRUE(test::make_video(path, {{"red", 2}, {"blue", 2}}));
  {
    const DecodeLimitScope scope([] { return true; });
    EXPECT_FALSE(VideoDecoder::open_file(path));
  }
  bool tripped = false;
  int asked_after = 0;
  const DecodeLimitScope scope([&] {
    asked_after += tripped;
    return tripped;
  });
  auto decoder = VideoDecoder::open_file(path);
  ASSERT_TRUE(decoder);
  EXPECT_TRUE(decoder->yuv_frame_at(0.5));
  tripped = true;
  for (double t : {1.0, 2.5, 3.5}) EXPECT_FALSE(decoder->yuv_frame_at(t)) << t;
  EXPECT_FALSE(decoder->frame_at(0.2));
  EXPECT_LE(asked_after, 4) << "one question per failed request";
}

}  // namespace
}  // namespace kolvanet
