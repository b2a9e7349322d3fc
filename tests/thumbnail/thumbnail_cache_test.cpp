/*
 * Checks how a picture's path turns into the name of its cached thumbnail, and how the cached file
 * is written, kept, replaced and removed. The naming tests compare fixed results and, where a
 * suitable python3 exists, a second implementation of the same hash. The other tests build a
 * manager over a temporary folder and find the expected file with thumbnail_cache_path. Two
 * writing rules are kept apart: store_thumbnail_bytes leaves a non-empty file as it is, while
 * save_thumbnail overwrites its target. Tests that need outside tools skip themselves when those
 * are absent.
 */
#include "thumbnail/thumbnail_cache.h"

#include <gtest/gtest.h>

#include <sstream>

#include "media_fixtures.h"
#include "platform/image_codec.h"
#include "base/siphash.h"
#include "thumbnail/thumbnail_builders.h"

namespace kolvanet {
namespace {

// Two lowercase digits per byte. The loop variable is unsigned so that bytes from 0x80 up index
// the table correctly: 0xE6 gives 'e' then '6', where a signed char would shift to a negative
// index.
std::string hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += kHex[c >> 4], out += kHex[c & 15];
  return out;
}

TEST(ThumbnailNaming, WorkedValues) {
  EXPECT_EQ(thumbnail_cache_name("abc"), "ef09e0f4895a251d.jpg");
  EXPECT_EQ(thumbnail_cache_name("C:\\Users\\a.jpg"), "66ca4e362b918f34.jpg");
  EXPECT_EQ(thumbnail_cache_name(""), "30406ea523c53def.jpg");
  // Letter case and separators are part of the text.
  EXPECT_NE(thumbnail_cache_name("/a/B.jpg"), thumbnail_cache_name("/a/b.jpg"));
  EXPECT_NE(thumbnail_cache_name("C:\\a\\b.jpg"), thumbnail_cache_name("C:/a/b.jpg"));
}

// Python's hash of bytes with PYTHONHASHSEED=0 is SipHash-1-3 with a zero key (CPython 3.11+), an
// oracle written by others. Its one difference: a hash of -1 is reported as -2.
TEST(ThumbnailNaming, AgreesWithPythonsSipHash) {
  const char* python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) GTEST_SKIP() << "python3 is not installed";
  if (test::output_of(std::string(python) + " -c 'import sys; print(sys.hash_info.algorithm)'") != "siphash13")
    GTEST_SKIP() << "this python3 does not hash with SipHash-1-3";
  // The last two paths sit on either side of SipHash's 8-byte word: with the 0xFF byte added below
  // they make messages of 8 and 9 bytes.
  std::vector<std::string> paths = {"", "a", "abc", "/home/u/Pictures/IMG_0001.JPG", "手机-Mi 11/DCIM/Camera/v.mp4",
                                    "E:\\照片\\2019\\a b.png", std::string(1000, 'x'), "1234567", "12345678"};
  std::string args;
  // Hex keeps backslashes, spaces and non-ASCII bytes away from the shell, and the quotes let the
  // empty path still arrive as an argument, so the output has one line per path.
  for (const auto& p : paths) args += " '" + hex(p) + "'";
  const std::string out = test::output_of(
      "PYTHONHASHSEED=0 " + std::string(python) +
      " -c 'import sys\nfor a in sys.argv[1:]: print(hash(bytes.fromhex(a) + b\"\\xff\"))'" + args);
  std::istringstream lines(out);
  for (const auto& p : paths) {
    long long want = 0;
    ASSERT_TRUE(lines >> want) << out;
    std::string message = p + '\xff';
    // Python prints a signed hash, so the unsigned result is reinterpreted before the two are
    // compared.
    int64_t got = int64_t(siphash13(message.data(), message.size()));
    if (got == -1) got = -2;
    EXPECT_EQ(got, want) << p;
  }
}

// `dir` must stay declared before `manager`, whose initializer uses it.
class CacheTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  ThumbnailManager manager{dir / "deep" / "thumbs"};
};

// The cache folder lies two levels below the temporary one, so its parent has to be created as
// well.
TEST_F(CacheTest, ConstructionCreatesTheFolder) {
  EXPECT_TRUE(std::filesystem::is_directory(manager.cache_dir));
  EXPECT_EQ(manager.edge, 300u);
}

TEST_F(CacheTest, FirstStoreWinsAndEmptyNeverCounts) {
  EXPECT_FALSE(store_thumbnail_bytes(manager, "/p/a.jpg", ""));
  EXPECT_FALSE(cached_thumbnail(manager, "/p/a.jpg"));
  auto first = store_thumbnail_bytes(manager, "/p/a.jpg", "first");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, thumbnail_cache_path(manager.cache_dir, "/p/a.jpg"));
  // The second store reports success with the same path but must leave the first bytes in place,
  // as the next line checks.
  EXPECT_EQ(store_thumbnail_bytes(manager, "/p/a.jpg", "second"), first);
  EXPECT_EQ(test::read_file(*first), "first");
  // An empty file left by someone else is no thumbnail, and a store replaces it.
  test::write_file(thumbnail_cache_path(manager.cache_dir, "/p/b.jpg"), "");
  EXPECT_FALSE(cached_thumbnail(manager, "/p/b.jpg"));
  EXPECT_TRUE(store_thumbnail_bytes(manager, "/p/b.jpg", "bytes"));
  EXPECT_EQ(test::read_file(thumbnail_cache_path(manager.cache_dir, "/p/b.jpg")), "bytes");
  // Nothing but thumbnails is left in the folder (no temporary files).
  for (const auto& e : std::filesystem::directory_iterator(manager.cache_dir))
    EXPECT_EQ(e.path().filename().string().size(), 20u) << e.path();
  // The picture's path comes first here and the folder second, the reverse of
  // thumbnail_cache_path. Removing a path that was never cached must pass quietly.
  remove_cached_thumbnail("/p/a.jpg", manager.cache_dir);
  remove_cached_thumbnail("/p/never.jpg", manager.cache_dir);
  EXPECT_FALSE(cached_thumbnail(manager, "/p/a.jpg"));
}

TEST_F(CacheTest, SaveThumbnailScalesAndReplaces) {
  Image wide(1000, 333, 4);
  for (size_t i = 0; i < wide.pixels.size(); i += 4)
    wide.pixels[i] = 10, wide.pixels[i + 1] = 220, wide.pixels[i + 2] = 30, wide.pixels[i + 3] = 0;
  const auto file = thumbnail_cache_path(manager.cache_dir, "/p/wide.png");
  // Puts a file in the way: unlike a store, save_thumbnail has to replace it.
  test::write_file(file, "old");
  ASSERT_EQ(save_thumbnail(300, wide, file), file);
  auto back = decode_image_file(file, ImageFormat::Jpeg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 300);
  // 333 * 300 / 1000 is 99.9, and the fraction is dropped rather than rounded up.
  EXPECT_EQ(back->height, 99);
  EXPECT_EQ(back->channels, 3);
  EXPECT_NEAR(back->pixels[1], 220, 3);  // transparent pixels keep their colour
  // Two channels are grey plus alpha. JPEG has no alpha, so one channel comes back, and the 100x50
  // picture is enlarged to an edge of 300, giving 300x150.
  Image grey(100, 50, 2);
  ASSERT_TRUE(save_thumbnail(300, grey, file));
  back = decode_image_file(file, ImageFormat::Jpeg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->channels, 1);
  EXPECT_EQ(back->width, 300);
  EXPECT_EQ(back->height, 150);
}

TEST_F(CacheTest, PictureBuilders) {
  if (!test::have_tool("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  const auto png = dir / "pics" / "a.png";
  std::filesystem::create_directories(png.parent_path());
  ASSERT_TRUE(test::run("convert -size 640x480 gradient:white-black " + test::quoted(png)));
  const auto png_named_jpg = dir / "pics" / "b.jpg";
  // The copies hold PNG bytes under other extensions, to show that for files the name alone picks
  // the decoder.
  std::filesystem::copy_file(png, png_named_jpg);
  const auto heic = dir / "pics" / "c.heic";
  std::filesystem::copy_file(png, heic);

  auto made = thumbnail_from_file(manager, png.string());
  ASSERT_TRUE(made);
  // The longer side becomes 300 and the other follows: 480 * 300 / 640 = 225.
  EXPECT_EQ(test::output_of("identify -format '%w %h %m' " + test::quoted(*made)), "300 225 JPEG");
  EXPECT_FALSE(thumbnail_from_file(manager, png_named_jpg.string()));  // the content is not sniffed
  EXPECT_FALSE(thumbnail_from_file(manager, heic.string()));
  EXPECT_FALSE(thumbnail_from_file(manager, (dir / "pics" / "none.png").string()));
  // From bytes the signature decides, whatever the catalogue path says.
  EXPECT_TRUE(thumbnail_from_bytes(manager, "phone/x.jpg", test::read_file(png)));
  EXPECT_FALSE(thumbnail_from_bytes(manager, "phone/y.jpg", "not a picture"));
  // A cached path answers at once, without opening the file.
  std::filesystem::remove(png);
  // With the source deleted, only the cache can give this answer.
  EXPECT_EQ(thumbnail_from_file(manager, png.string()), made);
  EXPECT_TRUE(thumbnail_cached_or_preread(png.string(), manager.cache_dir));
}

TEST_F(CacheTest, PhotoWithoutPreviewGetsNoneFromTheScan) {
  const auto photo = dir / "photo.jpg";
  test::write_file(photo, "HEAD-without-preview");
  EXPECT_FALSE(exif_thumbnail_to_cache(photo.string(), manager.cache_dir));
  EXPECT_FALSE(build_thumbnail_for_scan(photo.string(), ScanThumbnailKind::Picture, manager.cache_dir));
  // A failed attempt must leave no file at the cache path, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(thumbnail_cache_path(manager.cache_dir, photo.string())));
}

}  // namespace
}  // namespace kolvanet
