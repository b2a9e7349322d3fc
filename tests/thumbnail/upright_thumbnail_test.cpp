// Thumbnails are upright whatever the EXIF orientation says and whichever way they are built, and
// HEIF pictures get them too. ImageMagick (and libheif's heif-convert) judge the result.
#include <libheif/heif.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "media_fixtures.h"
#include "platform/image_codec.h"
#include "thumbnail/thumbnail_builders.h"

namespace kolvanet {
namespace {

using test::quoted;
using test::run;

// What ImageMagick does for each EXIF orientation value.
const char* const kMagickTurn[9] = {"", "", "-flop", "-rotate 180", "-flip", "-transpose", "-rotate 90",
                                    "-transverse", "-rotate 270"};

// The mean difference per sample between our thumbnail and a reference picture scaled to its size.
double difference(const std::filesystem::path& ours, const std::filesystem::path& reference,
                  const std::filesystem::path& work) {
  const std::string size = test::output_of("identify -format '%wx%h' " + quoted(ours));
  if (!run("convert " + quoted(ours) + " " + quoted(work / "ours.ppm")) ||
      !run("convert " + quoted(reference) + " -resize '" + size + "!' " + quoted(work / "ref.ppm")))
    return 1e9;
  auto a = test::read_ppm(work / "ours.ppm"), b = test::read_ppm(work / "ref.ppm");
  if (!a || !b || a->width != b->width || a->height != b->height) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a->pixels.size(); ++i) sum += std::abs(int(a->pixels[i]) - int(b->pixels[i]));
  return sum / double(a->pixels.size());
}

class UprightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_tool("convert") || !test::have_tool("exiftool")) GTEST_SKIP() << "needs ImageMagick and exiftool";
    // Four coloured quarters, wider than high: every one of the eight orientations looks different.
    ASSERT_TRUE(run("convert -size 48x24 xc:red xc:lime +append \\( -size 48x24 xc:blue xc:white +append \\) "
                    "-append " + quoted(source)));
  }
  // The reference: ImageMagick's own turn for the orientation, applied to the stored picture.
  std::filesystem::path reference(int orientation) {
    const auto out = dir / ("ref" + std::to_string(orientation) + ".png");
    EXPECT_TRUE(run("convert " + quoted(source) + " " + kMagickTurn[orientation] + " " + quoted(out)));
    return out;
  }
  std::filesystem::path with_orientation(const std::string& name, int orientation) {
    const auto file = dir / "pics" / name;
    std::filesystem::create_directories(file.parent_path());
    EXPECT_TRUE(run("convert " + quoted(source) + " -quality 95 -define webp:lossless=true " + quoted(file)));
    EXPECT_TRUE(run("exiftool -q -q -overwrite_original -Orientation#=" + std::to_string(orientation) + " " +
                    quoted(file)));
    return file;
  }

  test::TempDir dir;
  std::filesystem::path source = dir / "source.png";
  ThumbnailManager manager{dir / "thumbs"};
};

TEST_F(UprightTest, DecodedPicturesOfEveryContainerAndOrientation) {
  for (const char* ext : {"jpg", "tif", "png", "webp"}) {
    for (int orientation = 1; orientation <= 8; ++orientation) {
      if (std::string(ext) != "jpg" && orientation % 3 != 0 && orientation != 5) continue;  // 3, 5, 6 elsewhere
      SCOPED_TRACE(std::string(ext) + " orientation " + std::to_string(orientation));
      const auto file = with_orientation("o" + std::to_string(orientation) + "." + ext, orientation);
      const auto made = thumbnail_from_file(manager, file.string());
      ASSERT_TRUE(made);
      EXPECT_LT(difference(*made, reference(orientation), dir.path()), 8);
      if (std::string(ext) != "jpg") continue;
      // From bytes (phones), under another catalogue path, the same.
      const auto from_bytes = thumbnail_from_bytes(manager, "phone/" + file.filename().string(), test::read_file(file));
      ASSERT_TRUE(from_bytes);
      EXPECT_LT(difference(*from_bytes, reference(orientation), dir.path()), 8);
    }
  }
  // A JPEG turned by ImageMagick's own reading of its EXIF gives the same picture.
  const auto portrait = with_orientation("portrait.jpg", 6);
  ASSERT_TRUE(run("convert " + quoted(portrait) + " -auto-orient " + quoted(dir / "auto.png")));
  EXPECT_LT(difference(*thumbnail_from_file(manager, portrait.string()), dir / "auto.png", dir.path()), 8);
}

TEST_F(UprightTest, EmbeddedPreviewIsTurnedToo) {
  const auto small = dir / "small.jpg";
  ASSERT_TRUE(run("convert " + quoted(source) + " -resize 160x80 -quality 95 " + quoted(small)));
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE("orientation " + std::to_string(orientation));
    const auto file = with_orientation("p" + std::to_string(orientation) + ".jpg", orientation);
    ASSERT_TRUE(run("exiftool -q -q -overwrite_original '-ThumbnailImage<=" + small.string() + "' " + quoted(file)));
    const std::string head = test::read_file(file);
    const auto preview = upright_preview(head);
    ASSERT_TRUE(preview);
    if (orientation == 1) {  // nothing to turn: the preview is kept as the camera made it
      EXPECT_EQ(*preview, test::read_file(small));
    }
    ASSERT_TRUE(exif_thumbnail_to_cache(file.string(), manager.cache_dir));
    const auto cached = thumbnail_cache_path(manager.cache_dir, file.string());
    EXPECT_LT(difference(cached, reference(orientation), dir.path()), 10);
    EXPECT_EQ(test::output_of("identify -format '%w' " + quoted(cached)), orientation >= 5 ? "80" : "160");
  }
}

// A JPEG whose EXIF block (big-endian, IFD0 empty) names `preview` as its IFD1 JPEG preview.
std::string with_preview_bytes(const std::string& jpeg, const std::string& preview) {
  auto u16 = [](uint32_t v) { return std::string{char(v >> 8), char(v & 0xFF)}; };
  auto u32 = [&](uint32_t v) { return u16(v >> 16) + u16(v & 0xFFFF); };
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
    return u16(tag) + u16(type) + u32(1) + (type == 3 ? u16(value) + u16(0) : u32(value));
  };
  const uint32_t ifd1 = 8 + 2 + 4, data = ifd1 + 2 + 3 * 12 + 4;
  std::string tiff = std::string("MM\0*", 4) + u32(8) + u16(0) + u32(ifd1);
  tiff += u16(3) + entry(0x0103, 3, 6) + entry(0x0201, 4, data) + entry(0x0202, 4, uint32_t(preview.size())) + u32(0);
  const std::string app1 = std::string("Exif\0\0", 6) + tiff + preview;
  return jpeg.substr(0, 2) + "\xFF\xE1" + u16(uint32_t(app1.size() + 2)) + app1 + jpeg.substr(2);
}

TEST_F(UprightTest, PreviewThatIsNotAJpegFallsThroughToTheDecodedPicture) {
  const auto file = dir / "pics" / "placeholder.jpg";
  ASSERT_TRUE(run("convert " + quoted(source) + " -quality 95 " + quoted(dir / "plain.jpg")));
  test::write_file(file, with_preview_bytes(test::read_file(dir / "plain.jpg"), "NO THUMBNAIL"));
  ASSERT_EQ(test::output_of("exiftool -s3 -ThumbnailLength " + quoted(file)), "12");  // exiftool sees it too
  // Starts like a JPEG but does not decode: refused as well.
  EXPECT_FALSE(upright_preview(with_preview_bytes(test::read_file(dir / "plain.jpg"), "\xFF\xD8\xFF\xE0 broken")));
  EXPECT_FALSE(upright_preview(test::read_file(file)));
  EXPECT_FALSE(exif_thumbnail_to_cache(file.string(), manager.cache_dir));
  const auto made = build_local_thumbnail(manager, file.string(), false);
  ASSERT_TRUE(made);
  EXPECT_EQ(test::output_of("identify -format '%w %h %m' " + quoted(*made)), "300 150 JPEG");
  EXPECT_LT(difference(*made, reference(1), dir.path()), 8);
}

// ---- HEIF ----

// Writes a HEIC of the picture, its rotation given as irot/imir boxes (as phones store it), and an
// optional thumbnail item made from another picture.
bool write_heic_here(const Image& picture, int orientation, const Image* thumbnail, const std::filesystem::path& out) {
  auto to_heif = [](const Image& p) {
    heif_image* img = nullptr;
    heif_image_create(p.width, p.height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img);
    heif_image_add_plane(img, heif_channel_interleaved, p.width, p.height, 8);
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
    for (int y = 0; y < p.height; ++y) std::memcpy(plane + size_t(y) * size_t(stride), p.row(y), p.stride());
    return img;
  };
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  bool ok = heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code == heif_error_Ok;
  if (ok) {
    heif_encoder_set_lossy_quality(encoder, 90);
    heif_encoding_options* options = heif_encoding_options_alloc();
    options->image_orientation = heif_orientation(orientation);
    heif_image* img = to_heif(picture);
    heif_image_handle* handle = nullptr;
    ok = heif_context_encode_image(ctx, img, encoder, options, &handle).code == heif_error_Ok;
    if (ok && thumbnail) {
      heif_image* small = to_heif(*thumbnail);
      heif_image_handle* thumb = nullptr;
      // libheif scales the given picture down into a box of this size.
      ok = heif_context_encode_thumbnail(ctx, small, handle, encoder, options, 160, &thumb).code == heif_error_Ok &&
           thumb;
      heif_image_handle_release(thumb);
      heif_image_release(small);
    }
    ok = ok && heif_context_write_to_file(ctx, out.c_str()).code == heif_error_Ok;
    heif_image_handle_release(handle);
    heif_image_release(img);
    heif_encoding_options_free(options);
    heif_encoder_release(encoder);
  }
  heif_context_free(ctx);
  return ok;
}

// The same in a child process: the HEVC encoder keeps some memory to the end of the process, which
// the leak checker of a sanitizer build would blame on the test.
bool write_heic(const Image& picture, int orientation, const Image* thumbnail, const std::filesystem::path& out) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(write_heic_here(picture, orientation, thumbnail, out) ? 0 : 1);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(UprightTest, HeicIsDecodedUprightAsHeifConvertShowsIt) {
  if (!test::have_tool("heif-convert")) GTEST_SKIP() << "needs heif-convert";
  ASSERT_TRUE(run("convert " + quoted(source) + " -scale 400% " + quoted(dir / "big.ppm")));
  const auto picture = test::read_ppm(dir / "big.ppm");
  ASSERT_TRUE(picture);
  for (int orientation : {1, 3, 6, 8}) {
    SCOPED_TRACE("orientation " + std::to_string(orientation));
    const auto heic = dir / "pics" / ("phone" + std::to_string(orientation) + ".HEIC");
    std::filesystem::create_directories(heic.parent_path());
    ASSERT_TRUE(write_heic(*picture, orientation, nullptr, heic));
    ASSERT_TRUE(run("heif-convert " + quoted(heic) + " " + quoted(dir / "heif-convert.png")));
    const auto made = build_local_thumbnail(manager, heic.string(), false);
    ASSERT_TRUE(made);
    EXPECT_LT(difference(*made, dir / "heif-convert.png", dir.path()), 10);
    EXPECT_LT(difference(*made, reference(orientation), dir.path()), 12);  // and it is the stored picture turned
  }
}

TEST_F(UprightTest, HeicThumbnailItemComesFirst) {
  Image picture(192, 96, 3), green(192, 96, 3);
  std::fill(picture.pixels.begin(), picture.pixels.end(), 200);
  for (size_t i = 0; i < green.pixels.size(); i += 3) green.pixels[i + 1] = 255;
  const auto heic = dir / "pics" / "with-thumb.heic";
  std::filesystem::create_directories(heic.parent_path());
  ASSERT_TRUE(write_heic(picture, 1, &green, heic));
  const auto made = thumbnail_from_file(manager, heic.string());
  ASSERT_TRUE(made);
  // The thumbnail item is green, the picture grey: the thumbnail came from the item.
  EXPECT_EQ(test::output_of("convert " + quoted(*made) + " -scale 1x1! -format '%[fx:int(255*g)>200 && "
                            "int(255*r)<60]' info:"),
            "1");
}

}  // namespace
}  // namespace kolvanet
