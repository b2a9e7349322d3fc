/*
 * Tests how the preview image is read out of a photo's EXIF block. JpegBuilder assembles a small
 * JPEG head byte by byte, with switches for byte order, a leading APP0 segment and various
 * defects, and the search must return exactly the preview bytes or nothing. The same head is then
 * cut at every length to test the bounds. A last test uses a photo written by exiftool and follows
 * the preview into the thumbnail cache.
 */
#include "thumbnail/exif_preview.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "test_util.h"
#include "thumbnail/thumbnail_builders.h"
#include "thumbnail/thumbnail_cache.h"

namespace kolvanet {
namespace {

// Builds the head of a JPEG whose EXIF block holds IFD0 (one entry) and an IFD1 describing a preview.
struct JpegBuilder {
  bool little = true;
  bool app0 = false;
  bool ifd1 = true;
  uint16_t compression = 6;
  std::string preview = "\xFF\xD8preview-bytes\xFF\xD9";
  int64_t offset_shift = 0;       // moves the stated preview offset
  bool duplicate_length = false;  // a second 0x0202 entry, which must win

  std::string u16(uint16_t v) const {
    return little ? std::string{char(v & 0xFF), char(v >> 8)} : std::string{char(v >> 8), char(v & 0xFF)};
  }
  std::string u32(uint32_t v) const {
    return little ? u16(uint16_t(v & 0xFFFF)) + u16(uint16_t(v >> 16)) : u16(uint16_t(v >> 16)) + u16(uint16_t(v & 0xFFFF));
  }
  // One 12-byte directory entry: tag, type, a count of 1 and a four-byte value field.
  std::string entry(uint16_t tag, uint16_t type, uint32_t value) const {
    // A SHORT value sits in the first two bytes of the value field.
    std::string v = type == 3 ? u16(uint16_t(value)) + u16(0) : u32(value);
    return u16(tag) + u16(type) + u32(1) + v;
  }
  std::string build() const {
    // The explicit lengths keep the zero bytes, at which a plain literal would end.
    std::string tiff = little ? std::string("II*\0", 4) : std::string("MM\0*", 4);
    tiff += u32(8);
    // IFD0 at 8: one entry, then the offset of IFD1.
    const uint32_t ifd1_at = 8 + 2 + 12 + 4;
    // IFD1 follows directly at 8 + 2 + 12 + 4 = 26; a zero link instead says that there is no
    // second directory.
    tiff += u16(1) + entry(0x010F, 2, 0) + u32(ifd1 ? ifd1_at : 0);
    const uint16_t n = duplicate_length ? 4 : 3;
    // Offsets count from the start of the TIFF header, not of the file. With three entries the
    // preview starts at 26 + 2 + 36 + 4 = 68, and with the duplicate entry at 80.
    const uint32_t data_at = ifd1_at + 2 + 12 * n + 4;
    tiff += u16(n) + entry(0x0103, 3, compression) + entry(0x0201, 4, uint32_t(data_at + offset_shift));
    // The wrong length of 1 comes first, so a reader that stops at the first entry would return a
    // single byte.
    if (duplicate_length) tiff += entry(0x0202, 4, 1);
    tiff += entry(0x0202, 4, uint32_t(preview.size())) + u32(0);
    tiff += preview;
    std::string app1 = std::string("Exif\0\0", 6) + tiff;
    std::string out = "\xFF\xD8";
    if (app0) out += std::string("\xFF\xE0\x00\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 18);
    out += "\xFF\xE1";
    // The segment length is big-endian whatever the TIFF byte order, and it includes its own two
    // bytes. By default it is 91 + 2 = 93.
    out += char((app1.size() + 2) >> 8);
    out += char((app1.size() + 2) & 0xFF);
    out += app1;
    out += "\xFF\xDA";
    return out;
  }
};

TEST(ExifPreview, Table) {
  const std::string preview = JpegBuilder{}.preview;
  struct Case {
    const char* label;
    JpegBuilder b;
    bool found;
  };
  // Makes a default builder with one or two switches changed, so each case names just its
  // difference.
  auto with = [](auto f) {
    JpegBuilder b;
    f(b);
    return b;
  };
  const Case cases[] = {
      {"little-endian", JpegBuilder{}, true},
      {"big-endian", with([](JpegBuilder& b) { b.little = false; }), true},
      {"APP0 first", with([](JpegBuilder& b) { b.app0 = true; }), true},
      {"big-endian after APP0", with([](JpegBuilder& b) { b.app0 = true; b.little = false; }), true},
      {"no IFD1", with([](JpegBuilder& b) { b.ifd1 = false; }), false},
      {"uncompressed preview", with([](JpegBuilder& b) { b.compression = 1; }), false},
      {"offset past the end", with([](JpegBuilder& b) { b.offset_shift = 1000; }), false},
      {"last length wins", with([](JpegBuilder& b) { b.duplicate_length = true; }), true},
  };
  for (const auto& c : cases) {
    auto got = find_exif_thumbnail(c.b.build());
    EXPECT_EQ(got.has_value(), c.found) << c.label;
    if (c.found && got) {
      EXPECT_EQ(*got, preview) << c.label;
    }
  }
  EXPECT_EQ(find_exif_thumbnail(""), std::nullopt);
  // After the start marker comes a byte that is not 0xFF, so there is no segment to follow.
  EXPECT_EQ(find_exif_thumbnail("\xFF\xD8\x00\x00\x00\x00"), std::nullopt);
}

TEST(ExifPreview, EveryTruncationIsReadSafely) {
  for (bool little : {true, false}) {
    JpegBuilder b;
    b.little = little;
    const std::string full = b.build();
    // The default head has 99 bytes, so the preview is complete from 97 on. Any shorter cut must
    // give nothing, not a partial preview.
    const size_t needed = full.size() - 2;  // the preview ends before the trailing scan marker
    for (size_t n = 0; n <= full.size(); ++n) {
      // A copy of exactly n bytes, so a sanitizer sees any read past the end.
      std::string cut = full.substr(0, n);
      auto got = find_exif_thumbnail(cut);
      EXPECT_EQ(got.has_value(), n >= needed) << n;
    }
  }
}

TEST(ExifPreview, AgreesWithExiftool) {
  // The test needs both outside tools and is skipped where either is missing.
  if (std::system("command -v exiftool >/dev/null && command -v convert >/dev/null") != 0) GTEST_SKIP();
  test::TempDir dir;
  const auto photo = dir / "photo.jpg", thumb = dir / "thumb.jpg", out = dir / "out.jpg";
  // The embedded thumbnail is plain green while the photo is a gradient, so the two cannot be
  // confused. exiftool then extracts it again as an independent reference.
  std::string cmd = "convert -size 640x480 gradient:red-blue '" + photo.string() + "' && convert -size 160x120 " +
                    "xc:green '" + thumb.string() + "' && exiftool -q -overwrite_original '-ThumbnailImage<=" +
                    thumb.string() + "' '" + photo.string() + "' && exiftool -b -ThumbnailImage '" + photo.string() +
                    "' > '" + out.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto got = read_embedded_preview(photo);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, test::read_file(out));
  // The builder stores it unchanged as the cached thumbnail.
  ThumbnailManager manager(dir / "cache");
  EXPECT_TRUE(exif_thumbnail_to_cache(photo.string(), manager.cache_dir));
  EXPECT_EQ(test::read_file(thumbnail_cache_path(manager.cache_dir, photo.string())), *got);
}

}  // namespace
}  // namespace kolvanet
