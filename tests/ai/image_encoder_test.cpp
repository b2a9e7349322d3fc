// The image encoder through the real ONNX Runtime on the probe vision model, which answers 512 chosen
// input values: layout (planes, rows), the CLIP constants, resampling without crop, and the errors.
#include "ai/image_encoder.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "ai/ai_engine.h"
#include "encoder_models.h"
#include "platform/image_codec.h"

namespace kolvanet {
namespace {

using test::engine_with;
using Colour = std::array<int, 3>;

// Only the first `channels` entries of `v` are used, so callers pad the rest with 0. The fill runs
// straight over the pixel buffer, which relies on interleaved channels with no padding between
// rows.
Image solid(int w, int h, int channels, std::array<int, 4> v) {
  Image img(w, h, channels);
  for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = uint8_t(v[i % size_t(channels)]);
  return img;
}

// An RGB picture whose colour depends on (x, y); with `alpha`, RGBA with a varying alpha.
Image gradient(int w, int h, bool alpha = false) {
  Image img(w, h, alpha ? 4 : 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + size_t(x) * img.channels;
      // The first two channels rise along x and y and stay below 255, as x < w: with w = 300, x =
      // 299 gives 254. The third wraps at 256 and so changes quickly between neighbours.
      p[0] = uint8_t(x * 255 / w), p[1] = uint8_t(y * 255 / h), p[2] = uint8_t((x * 7 + y * 3) % 256);
      if (alpha) p[3] = uint8_t((x + y) % 256);
    }
  return img;
}

// Left part one colour, the rest another, split at `at` (columns when wide, rows when tall).
Image halves(int w, int h, int at, Colour first, Colour second) {
  Image img(w, h, 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The longer side decides the split axis, and a square picture is split by rows. For
      // 4000x1000 with `at` 1000, columns 0 to 999 get the first colour.
      const Colour& c = (w > h ? x : y) < at ? first : second;
      for (int k = 0; k < 3; ++k) img.row(y)[size_t(x) * 3 + size_t(k)] = uint8_t(c[size_t(k)]);
    }
  return img;
}

// For each of the 512 probes the test works out which input position the model reads, asks the
// case for the colour there and converts it with the CLIP constants. Probe 1, for example, reads
// channel 1 at pixel 9973, which is row 44, column 117.
TEST(ImageEncoder, ProbeModelSeesPlanesConstantsAndWholePicture) {
  const Colour red{255, 0, 0}, blue{0, 0, 255}, green{0, 255, 0}, white{255, 255, 255};
  struct Case {
    const char* name;
    Image picture;
    // The colour expected at a 224×224 position, or none near a colour edge.
    std::function<std::optional<Colour>(int y, int x)> colour;
  };
  // The inner lambda copies the colour, because the parameter is gone by the time the case calls
  // it.
  auto all = [](Colour c) { return [c](int, int) { return std::optional<Colour>(c); }; };
  // Both split pictures have their edge at a quarter of the long side, so at 224 / 4 = 56 after
  // squeezing. Positions 52 to 60 are left open because resampling mixes the two colours there.
  // The alpha values 9 and 0 must leave no trace in the expected colours.
  const std::vector<Case> cases = {
      {"solid red", solid(64, 48, 3, {255, 0, 0, 0}), all(red)},
      {"black", solid(10, 10, 3, {0, 0, 0, 0}), all({0, 0, 0})},
      {"grey", solid(30, 20, 1, {77, 0, 0, 0}), all({77, 77, 77})},
      {"grey with alpha", solid(30, 20, 2, {77, 9, 0, 0}), all({77, 77, 77})},
      {"transparent RGBA", solid(16, 16, 4, {10, 200, 30, 0}), all({10, 200, 30})},
      {"1x1", solid(1, 1, 3, {200, 100, 50, 0}), all({200, 100, 50})},
      // Squeezed, not cropped: the first quarter of the width is red (a centre crop would be all blue).
      {"panorama 4000x1000", halves(4000, 1000, 1000, red, blue),
       [&](int, int x) { return x < 52 ? std::optional(red) : x > 60 ? std::optional(blue) : std::nullopt; }},
      {"tall 100x4000", halves(100, 4000, 1000, green, white),
       [&](int y, int) { return y < 52 ? std::optional(green) : y > 60 ? std::optional(white) : std::nullopt; }},
  };
  auto engine = engine_with();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::optional<double>> expected(512);
    for (size_t k = 0; k < 512; ++k) {
      const auto p = test::probe(k);
      // Positions without a colour stay empty, and expect_direction skips them in both the fit and
      // the comparison.
      if (auto colour = c.colour(p.y, p.x)) expected[k] = test::clip_input(p.channel, (*colour)[size_t(p.channel)]);
    }
    test::expect_direction(embed_image(*engine, c.picture), expected);
  }
}

TEST(ImageEncoder, AlphaChannelChangesNothing) {
  const Image rgba = gradient(300, 200, true);
  const Image rgb = drop_alpha(rgba);
  auto engine = engine_with();
  // Exact equality is meant: with alpha dropped, both pictures must give the encoder the same
  // input values. The alpha varies from pixel to pixel, so blending it in would show.
  EXPECT_EQ(embed_image(*engine, rgba), embed_image(*engine, rgb));
}

TEST(ImageEncoder, RunMatchesNumpyEvaluation) {
  std::vector<float> values(kImageInputValues);
  // Both evaluators get these same floats, so a difference can come only from running the model,
  // not from preparing the picture.
  image_input_values(gradient(640, 480), values);
  test::TempDir dir;
  test::write_raw(dir / "pixels.bin", values.data(), values.size());
  const auto oracle =
      test::numpy_output(test::test_models() / "cn_clip_vision.onnx", {"pixels=" + (dir / "pixels.bin").string()});
  static constexpr int64_t shape[] = {1, 3, 224, 224};
  const auto ours = run_image_encoder(*engine_with(), onnx::Value::tensor(std::span<float>(values), shape));
  // numpy_output returns an empty vector when the script prints nothing, so this check also stops
  // the test when the oracle did not run.
  ASSERT_EQ(oracle.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_NEAR(ours[i], oracle[i], 1e-6) << i;
}

TEST(ImageEncoder, Failures) {
  const Image picture = solid(8, 8, 3, {1, 2, 3, 0});
  struct Case {
    std::shared_ptr<AiEngine> engine;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::make_shared<AiEngine>(), "AI 引擎未加载"},
      {engine_with("vision_256.onnx"), "image model output has 256 values, expected 512"},
      {engine_with("vision_int64.onnx"), "tensor extract error: the tensor holds int64 values, not float"},
  };
  for (const auto& c : cases) {
    try {
      embed_image(*c.engine, picture);
      // This does not end the test, so the remaining engines are still tried.
      ADD_FAILURE() << "no error, expected " << c.error;
    } catch (const AiError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST(ImageEncoder, SessionsLoadWithTheLoadTexts) {
  test::TempDir dir;
  // Each call opens the sessions anew, so every expectation sees the folder as it is at that
  // moment.
  auto error_of = [&] {
    try {
      open_encoder_sessions(dir.path());
    } catch (const AiError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(error_of(), "AI 模型文件未找到: " + dir.path().string());
  test::write_file(dir / kVisionModelFile, "not a model");
  std::filesystem::create_symlink(test::test_models() / "cn_clip_text.onnx", dir / kTextModelFile);
  EXPECT_TRUE(error_of().starts_with("加载图像模型失败#0: ")) << error_of();
  // Something must follow the prefix, namely the reason for the failure.
  EXPECT_GT(error_of().size(), std::string("加载图像模型失败#0: ").size());
  std::filesystem::remove(dir / kVisionModelFile);
  std::filesystem::create_symlink(test::test_models() / "cn_clip_vision.onnx", dir / kVisionModelFile);
  // The link has to go first: writing through it would overwrite the shared test model instead of
  // creating a file here.
  std::filesystem::remove(dir / kTextModelFile);
  test::write_file(dir / kTextModelFile, "");
  EXPECT_TRUE(error_of().starts_with("加载文本模型失败: ")) << error_of();
}

// JPEG shrinks while decoding only as far as both sides keep twice 224; other formats decode in full.
TEST(ImageEncoder, DecodingShrinksJpegToCoverTheInput) {
  struct Case {
    int w, h, out_w, out_h;
  };
  // Twice 224 is 448. Halving 2000x1500 leaves 750 on the short side, while a quarter would leave
  // 375, so it stops at half. Halving 800x800 would give 400, so that picture keeps its full size.
  const std::vector<Case> cases = {
      {2000, 1500, 1000, 750}, {4000, 1000, 2000, 500}, {1000, 1000, 500, 500}, {800, 800, 800, 800}};
  test::TempDir dir;
  for (const auto& c : cases) {
    const auto file = dir / "p.jpg";
    test::write_file(file, *encode_jpeg(gradient(c.w, c.h), 80));
    const auto img = decode_picture_for_encoder(file);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, c.out_w) << c.w << "x" << c.h;
    EXPECT_EQ(img->height, c.out_h) << c.w << "x" << c.h;
  }
  test::write_file(dir / "bad.jpg", "not a picture");
  // Undecodable content gives an empty result, not an exception, even under a .jpg name.
  EXPECT_FALSE(decode_picture_for_encoder(dir / "bad.jpg"));
}

}  // namespace
}  // namespace kolvanet
