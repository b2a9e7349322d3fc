/*
 * Checks the picture pipeline from format detection through decoding and resizing to JPEG
 * encoding. Expected pixels come from three sources: flat or patterned images built in memory,
 * files converted by ImageMagick, and TIFF and BMP files assembled byte by byte so that single
 * header fields can be set wrong. Decoders report refusal by an empty optional, so most checks
 * first require a value and then look at its size, channels and pixels. Tests that need
 * ImageMagick skip themselves when it is not installed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <zlib.h>

#include "media_fixtures.h"
#include "platform/bmp_decoder.h"
#include "platform/image_codec.h"
#include "platform/image_decoders.h"
#include "platform/resize.h"

namespace kolvanet {
namespace {

using test::quoted;
using test::run;

// The format comes from the file name's extension alone, not from the contents. Callers here leave
// edge at zero and expect the picture in full size.
std::optional<Image> decode_file(const std::filesystem::path& p, uint32_t edge = 0) {
  return decode_image_file(p, image_format_from_extension(p.string()), edge);
}

// Returns the largest difference between two samples, or 256 when the shapes differ. That is one
// more than two bytes can differ by, so a mismatch fails under any tolerance.
int max_difference(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height || a.channels != b.channels) return 256;
  int worst = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) worst = std::max(worst, std::abs(int(a.pixels[i]) - int(b.pixels[i])));
  return worst;
}

TEST(ImageSizeRule, Table) {
  struct Case {
    uint64_t w, h;
    ImageSize want;
  } cases[] = {
      {4000, 3000, {300, 225}}, {3000, 4000, {225, 300}}, {1000, 1000, {300, 300}}, {100, 50, {300, 150}},
      {1000, 333, {300, 99}},   {1920, 1080, {300, 168}}, {1080, 1920, {168, 300}},
      {100000, 10, {300, 1}},  // shorter side below one pixel: kept at one
      {10, 100000, {1, 300}},
  };
  for (const auto& c : cases) EXPECT_EQ(thumbnail_size(c.w, c.h, 300), c.want) << c.w << "x" << c.h;
}

TEST(Lanczos, ConstantPictureStaysConstant) {
  // Mixes shrinking, enlarging and both at once, down to a single pixel, where the filter reaches
  // past the picture's borders. Weights that do not add up to one would shift the flat value
  // there.
  const int sizes[][4] = {{640, 480, 300, 225}, {100, 50, 300, 150}, {7, 3, 300, 128}, {1000, 3, 300, 1}, {5, 5, 1, 1}};
  for (int channels = 1; channels <= 4; ++channels) {
    for (const auto& s : sizes) {
      Image in(s[0], s[1], channels);
      // Each channel gets its own value, 37, 87, 137 and 187, so samples taken from the wrong
      // channel are noticed as well.
      for (size_t i = 0; i < in.pixels.size(); ++i) in.pixels[i] = uint8_t(37 + 50 * (i % size_t(channels)));
      const Image out = resize_lanczos3(in, s[2], s[3]);
      ASSERT_EQ(out.width, s[2]);
      ASSERT_EQ(out.height, s[3]);
      for (size_t i = 0; i < out.pixels.size(); ++i)
        ASSERT_EQ(out.pixels[i], uint8_t(37 + 50 * (i % size_t(channels)))) << channels << " channels, " << i;
    }
  }
}

TEST(Lanczos, KeepsAnEdgeSharpAndInRange) {
  // Left half black, right half white, halved: the middle column pair straddles the edge, the rest
  // stays at the extremes (ringing is clamped).
  Image in(64, 8, 1);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 64; ++x) in.row(y)[x] = x < 32 ? 0 : 255;
  const Image out = resize_lanczos3(in, 32, 4);
  // Columns 2 and 29 are mirror images, with centres 27 input pixels from the edge on either side.
  // Two levels of deviation are allowed.
  EXPECT_LE(out.row(0)[2], 2);
  EXPECT_GE(out.row(0)[29], 253);
  EXPECT_GT(out.row(0)[16], out.row(0)[15]);
}

// The decode shrinks to the smallest DCT scale whose picture still covers the 300-pixel thumbnail.
TEST(JpegDecoder, ShrinksWhileDecodingButStillCoversTheThumbnail) {
  test::TempDir dir;
  // The scales in the table are 1, 1/2, 1/4 and 1/8. For 1100 × 900 a quarter would be 275 wide,
  // less than 300, so half is used; 1200 × 900 fits a quarter exactly. Scaled sides round up: 300
  // / 8 = 37.5 gives 38.
  struct Case {
    int w, h, want_w, want_h;
  } cases[] = {{4000, 3000, 500, 375}, {1200, 900, 300, 225}, {1100, 900, 550, 450}, {700, 500, 350, 250},
               {500, 400, 500, 400}, {300, 9000, 38, 1125}};
  for (const auto& c : cases) {
    Image src(c.w, c.h, 3);
    for (size_t i = 0; i < src.pixels.size(); ++i) src.pixels[i] = uint8_t(i * 7);
    auto jpeg = encode_jpeg(src, 90);
    ASSERT_TRUE(jpeg);
    // Without an edge argument the decode must not shrink, however large the picture is.
    auto full = decode_image(ImageFormat::Jpeg, reinterpret_cast<const uint8_t*>(jpeg->data()), jpeg->size());
    ASSERT_TRUE(full);
    EXPECT_EQ(full->width, c.w);
    auto small = decode_image(ImageFormat::Jpeg, reinterpret_cast<const uint8_t*>(jpeg->data()), jpeg->size(), 300);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(small->height, c.want_h) << c.w << "x" << c.h;
  }
}

// JPEG has no alpha, so the encoder drops that channel: grey with alpha becomes one channel and
// RGBA becomes three. Alpha is zero throughout, so any blending would visibly change the colours.
TEST(JpegEncoder, ChannelRules) {
  Image grey(16, 8, 1), grey_alpha(16, 8, 2), rgba(16, 8, 4);
  std::fill(grey.pixels.begin(), grey.pixels.end(), 90);
  for (size_t i = 0; i < grey_alpha.pixels.size(); i += 2) grey_alpha.pixels[i] = 90, grey_alpha.pixels[i + 1] = 0;
  for (size_t i = 0; i < rgba.pixels.size(); i += 4)
    rgba.pixels[i] = 200, rgba.pixels[i + 1] = 40, rgba.pixels[i + 2] = 60, rgba.pixels[i + 3] = 0;
  struct Case {
    const Image* in;
    int channels;
    // Only the first `channels` entries count; the grey cases leave the others at zero and the
    // loop never reads them.
    uint8_t first[3];
  } cases[] = {{&grey, 1, {90}}, {&grey_alpha, 1, {90}}, {&rgba, 3, {200, 40, 60}}};
  for (const auto& c : cases) {
    auto jpeg = encode_jpeg(*c.in);
    ASSERT_TRUE(jpeg);
    auto back = decode_image(ImageFormat::Jpeg, reinterpret_cast<const uint8_t*>(jpeg->data()), jpeg->size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->channels, c.channels);
    // Fully transparent pixels keep their colour: nothing is blended with a background.
    for (int k = 0; k < c.channels; ++k) EXPECT_NEAR(back->pixels[size_t(k)], c.first[k], 3);
  }
}

TEST(Decoders, MatchImageMagickOnEveryFormat) {
  if (!test::have_tool("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  test::TempDir dir;
  const auto source = dir / "source.ppm";
  // The odd width matters for formats with padded rows: 67 RGB pixels take 201 bytes, which BMP
  // stores as 204.
  ASSERT_TRUE(run("convert -size 67x45 gradient:red-blue -swirl 90 -depth 8 " + quoted(source)));
  const auto want = test::read_ppm(source);
  ASSERT_TRUE(want);
  struct Case {
    const char* name;
    const char* options;
    // Largest sample difference allowed: 0 for lossless files, 12 for JPEG. The value 255 turns
    // the pixel comparison off.
    int tolerance;
  } cases[] = {
      {"a.png", "", 0},       {"a.gif", "", 255},  // palette reduction: size and decodability only
      {"a.bmp", "-type TrueColor BMP3:", 0}, {"p.bmp", "-colors 16 -type Palette BMP3:", 255},
      {"a.tif", "-compress lzw", 0}, {"a.webp", "-define webp:lossless=true", 0},
      {"a.jpg", "-quality 95", 12},  {"a.jfif", "-quality 95 JPEG:", 12},
  };
  for (const auto& c : cases) {
    const auto file = dir / c.name;
    std::string options = c.options;
    std::string target = quoted(file);
    // The prefix has to be joined to the path, not left among the options. "-type TrueColor BMP3:"
    // splits at its last space into the options "-type TrueColor" and a target of BMP3: followed
    // by the file, quoted as one word.
    if (!options.empty() && options.back() == ':') {  // an explicit output format prefix
      const size_t space = options.rfind(' ');
      const std::string prefix = space == std::string::npos ? options : options.substr(space + 1);
      options = space == std::string::npos ? "" : options.substr(0, space);
      target = test::quoted(std::filesystem::path(prefix + file.string()));
    }
    ASSERT_TRUE(run("convert " + quoted(source) + " " + options + " " + target)) << c.name;
    auto got = decode_file(file);
    ASSERT_TRUE(got) << c.name;
    ASSERT_EQ(got->width, 67) << c.name;
    ASSERT_EQ(got->height, 45) << c.name;
    if (c.tolerance < 255) {
      // The reference has three channels, and max_difference reports 256 for unequal channel
      // counts, so alpha must go first.
      Image rgb = drop_alpha(*got);
      EXPECT_LE(max_difference(rgb, *want), c.tolerance) << c.name;
    }
  }
}

TEST(Decoders, GreyAlphaAndSixteenBitPng) {
  if (!test::have_tool("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  test::TempDir dir;
  struct Case {
    const char* name;
    const char* command;  // %s is the output
    int channels;
    // First sample after reduction to 8 bits, within 1: 40% of 255 is 102, and 40.3% is about
    // 102.8. In the RGBA rows the red of 10 must survive alphas of 0 and 0.5; multiplied by alpha
    // it would be 0 or 5.
    uint8_t first;
  } cases[] = {
      {"grey.png", "convert -size 8x8 xc:'gray(40%)' -colorspace Gray -depth 8 -define png:color-type=0 %s", 1, 102},
      {"grey16.png", "convert -size 8x8 xc:'gray(40.3%)' -colorspace Gray -depth 16 -define png:color-type=0 "
                     "-define png:bit-depth=16 %s",
       1, 103},
      {"rgb16.png", "convert -size 8x8 xc:'rgb(100%,50%,0%)' -depth 16 PNG48:%s", 3, 255},
      {"rgba.png", "convert -size 8x8 xc:'rgba(10,200,30,0.0)' -depth 8 PNG32:%s", 4, 10},
      {"rgba16.png", "convert -size 8x8 xc:'rgba(10,200,30,0.5)' -depth 16 PNG64:%s", 4, 10},
  };
  for (const auto& c : cases) {
    const auto file = dir / c.name;
    std::string cmd = c.command;
    cmd.replace(cmd.find("%s"), 2, quoted(file));
    ASSERT_TRUE(run(cmd)) << c.name;
    auto got = decode_file(file);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->channels, c.channels) << c.name;
    EXPECT_NEAR(got->pixels[0], c.first, 1) << c.name;
  }
}

TEST(Decoders, PixelCapAndGarbage) {
  // A PNG header declaring 20000 x 20000 pixels is refused before any pixel is allocated.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x4e\x20\0\0\x4e\x20\x08\x02\0\0\0", 29);
  // A PNG checksum covers the chunk type and data, here 4 + 13 bytes from offset 12. It is
  // computed correctly so that the size is what gets the file refused, not a damaged header.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  for (int i = 3; i >= 0; --i) png += char((crc >> (8 * i)) & 0xff);
  png += std::string("\0\0\0\0IDAT", 8);
  EXPECT_FALSE(decode_image(ImageFormat::Png, reinterpret_cast<const uint8_t*>(png.data()), png.size()));
  // Begins with a JPEG signature, so the JPEG decoder gets past the first bytes before it meets
  // nonsense.
  const std::string junk = "\xFF\xD8\xFF\xE0 not really a jpeg";
  for (auto f : {ImageFormat::Jpeg, ImageFormat::Png, ImageFormat::Gif, ImageFormat::Webp, ImageFormat::Tiff,
                 ImageFormat::Bmp, ImageFormat::Unknown})
    EXPECT_FALSE(decode_image(f, reinterpret_cast<const uint8_t*>(junk.data()), junk.size()));
  EXPECT_FALSE(decode_image(ImageFormat::Png, nullptr, 0));
}

// A 16 x 16 RGB TIFF (classic or BigTIFF, in either byte order) whose first directory also holds a
// private tag of `extra` bytes, as layered TIFFs carry their layers.
std::string tiff_with_private_tag(bool big, bool le, uint32_t extra) {
  // Writes the low n bytes of v in the file's byte order: put(16, 2) gives 10 00 in little-endian
  // and 00 10 in big-endian.
  auto put = [le](uint64_t v, int n) {
    std::string s(size_t(n), '\0');
    for (int i = 0; i < n; ++i) s[size_t(le ? i : n - 1 - i)] = char(v >> (8 * i));
    return s;
  };
  const int offset_bytes = big ? 8 : 4, count_bytes = big ? 8 : 2, entry_bytes = big ? 20 : 12;
  const std::string pixels(16 * 16 * 3, '\x80');
  // Must equal the number of directory entries written below, because every later offset is
  // computed from it.
  const size_t entries = 10, header = big ? 16 : 8;
  const size_t ifd_bytes = size_t(count_bytes) + entries * size_t(entry_bytes) + size_t(offset_bytes);
  // The file is header, directory, three bit depths, pixels, private data. In the classic layout
  // the directory takes 2 + 120 + 4 = 126 bytes, so the depths sit at 134, the pixels at 140 and
  // the private data at 908.
  const size_t bits_at = header + ifd_bytes, pixels_at = bits_at + 6, extra_at = pixels_at + pixels.size();
  std::string out = std::string(le ? "II" : "MM") + put(big ? 43 : 42, 2);
  // BigTIFF is marked by 43 instead of 42 and also states its offset size of 8. In both layouts
  // the directory follows the header directly.
  out += big ? put(8, 2) + put(0, 2) + put(header, 8) : put(header, 4);
  out += put(entries, count_bytes);
  auto entry = [&](uint16_t tag, uint16_t type, uint64_t count, uint64_t value) {
    // One short or long sits at the field's start; a longer value is an offset.
    const int value_bytes = count == 1 && type == 3 ? 2 : count == 1 && type == 4 ? 4 : offset_bytes;
    // Padding goes after the value, which matters in big-endian files: a short 16 is stored as 00
    // 10 00 00, not right-aligned.
    out += put(tag, 2) + put(type, 2) + put(count, offset_bytes) + put(value, value_bytes) +
           put(0, offset_bytes - value_bytes);
  };
  entry(256, 3, 1, 16), entry(257, 3, 1, 16), entry(259, 3, 1, 1), entry(262, 3, 1, 2);
  // Three shorts take 6 bytes. They fit the 8-byte value field of BigTIFF and must stand there,
  // while the 4-byte classic field can only hold their offset.
  if (big) out += put(258, 2) + put(3, 2) + put(3, 8) + put(8, 2) + put(8, 2) + put(8, 2) + put(0, 2);  // inline
  else entry(258, 3, 3, bits_at);
  entry(273, 4, 1, pixels_at), entry(277, 3, 1, 3), entry(278, 3, 1, 16), entry(279, 4, 1, pixels.size());
  // The value is always written as an offset, so extra has to be larger than the value field: over
  // 4 bytes in classic files, over 8 in BigTIFF.
  entry(65000, 1, extra, extra_at);
  // The zero offset says that no further directory follows. The three depths are written in both
  // layouts, though BigTIFF does not refer to them, so that pixels_at holds either way.
  out += put(0, offset_bytes) + put(8, 2) + put(8, 2) + put(8, 2) + pixels + std::string(extra, '\x01');
  return out;
}

// What libtiff reads of a TIFF's first directory is found in both layouts, and the picture still
// decodes (libtiff judges the files sound); a picture's own few tags come to little.
TEST(Decoders, TiffDirectoryBytes) {
  for (const auto& [big, le] :
       {std::pair{false, true}, std::pair{false, false}, std::pair{true, true}, std::pair{true, false}}) {
    SCOPED_TRACE(std::string(big ? "BigTIFF" : "classic") + (le ? ", little-endian" : ", big-endian"));
    const std::string tiff = tiff_with_private_tag(big, le, 5u << 20);
    const auto* data = reinterpret_cast<const uint8_t*>(tiff.data());
    // Only values stored outside the directory count. Classic files add the 6 bytes of bit depths
    // to the private tag's 5 MiB; BigTIFF keeps them inline.
    EXPECT_EQ(detail::tiff_first_directory_bytes(data, tiff.size()), (5u << 20) + (big ? 0 : 6));
    const auto img = decode_image(ImageFormat::Tiff, data, tiff.size());
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 16);
    EXPECT_EQ(detail::tiff_first_directory_bytes(data, 64), 0u);  // cut short: its values are not there
  }
}

TEST(Formats, ByExtensionAndSignature) {
  EXPECT_EQ(image_format_from_extension("/a/B.JPG"), ImageFormat::Jpeg);
  EXPECT_EQ(image_format_from_extension("/a/b.jfif"), ImageFormat::Jpeg);
  EXPECT_EQ(image_format_from_extension("/a/b.TiF"), ImageFormat::Tiff);
  EXPECT_EQ(image_format_from_extension("/a/b.HEIC"), ImageFormat::Heif);
  EXPECT_EQ(image_format_from_extension("/a/b.avif"), ImageFormat::Unknown);
  // Only the last path component counts, so the dot in the directory name gives no extension, and
  // a name that merely starts with a dot, like the next one, has none either.
  EXPECT_EQ(image_format_from_extension("/a.jpg/noext"), ImageFormat::Unknown);
  EXPECT_EQ(image_format_from_extension("/a/.png"), ImageFormat::Unknown);
  auto sig = [](std::string_view s) {
    return image_format_from_signature(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  EXPECT_EQ(sig("\xFF\xD8\xFF\xE1"), ImageFormat::Jpeg);
  EXPECT_EQ(sig("\x89PNG\r\n\x1A\n"), ImageFormat::Png);
  EXPECT_EQ(sig("GIF89a"), ImageFormat::Gif);
  EXPECT_EQ(sig(std::string_view("RIFF\0\0\0\0WEBP", 12)), ImageFormat::Webp);
  EXPECT_EQ(sig(std::string_view("MM\0*", 4)), ImageFormat::Tiff);
  EXPECT_EQ(sig("BM"), ImageFormat::Bmp);
  // The literal is split because f is a hex digit and would otherwise be read as part of the \x18
  // escape. The explicit length keeps the leading NULs.
  EXPECT_EQ(sig(std::string_view("\0\0\0\x18" "ftypheic", 12)), ImageFormat::Heif);
  EXPECT_EQ(sig(std::string_view("\0\0\0\x18" "ftypmif1", 12)), ImageFormat::Heif);
  EXPECT_EQ(sig(std::string_view("\0\0\0\x18" "ftypisom", 12)), ImageFormat::Unknown);  // a video
  // Without the four length bytes in front, the box type is not at offset 4, so this is no HEIF
  // file.
  EXPECT_EQ(sig("ftypheic"), ImageFormat::Unknown);
}

// ---- BMP ----

std::string le(uint32_t v, int bytes) {
  std::string s;
  // Low byte first, as BMP stores its numbers: 0x7c00 in two bytes becomes 00 7c.
  for (int i = 0; i < bytes; ++i) s += char((v >> (8 * i)) & 0xff);
  return s;
}

// A bitmap with a 40-byte (or 124-byte with masks) header; rows given bottom-up as stored.
std::string bmp(int32_t w, int32_t h, int bpp, uint32_t compression, const std::string& extra,
                const std::string& pixels, uint32_t header = 40) {
  // A negative height keeps its two's complement bits in the cast, which is how a top-down bitmap
  // is marked.
  std::string dib = le(header, 4) + le(uint32_t(w), 4) + le(uint32_t(h), 4) + le(1, 2) + le(uint32_t(bpp), 2) +
                    le(compression, 4) + le(uint32_t(pixels.size()), 4) + le(0, 4) + le(0, 4) + le(0, 4) + le(0, 4);
  // A longer header is filled up with zeros; the caller writes masks into it afterwards.
  dib.resize(header, '\0');
  // Pixels start after the 14-byte file header, the information header and any palette. A 24-bit
  // file without a palette has them at 54.
  const uint32_t offset = 14 + header + uint32_t(extra.size());
  return "BM" + le(offset + uint32_t(pixels.size()), 4) + le(0, 4) + le(offset, 4) + dib + extra + pixels;
}

std::optional<Image> decode(const std::string& s) {
  return decode_bmp(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(BmpDecoder, LayoutsAndRefusals) {
  // 24-bit, 2 x 2, bottom-up: the first stored row is the bottom one; rows padded to 4 bytes.
  const std::string px24 = std::string("\x00\x00\xff" "\x00\xff\x00" "\0\0", 8) + std::string("\xff\x00\x00" "\xff\xff\xff" "\0\0", 8);
  auto a = decode(bmp(2, 2, 24, 0, "", px24));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->channels, 3);
  // Stored samples are blue, green, red. The second stored row, ff 00 00 and ff ff ff, is the top
  // one and comes out as blue, then white.
  EXPECT_EQ(std::vector<uint8_t>(a->pixels.begin(), a->pixels.begin() + 6), (std::vector<uint8_t>{0, 0, 255, 255, 255, 255}));
  EXPECT_EQ(std::vector<uint8_t>(a->pixels.begin() + 6, a->pixels.end()), (std::vector<uint8_t>{255, 0, 0, 0, 255, 0}));
  // The same rows top-down (negative height).
  auto b = decode(bmp(2, -2, 24, 0, "", px24));
  ASSERT_TRUE(b);
  // Now the first stored row is on top, so the picture starts with red instead of blue.
  EXPECT_EQ(b->pixels[0], 255);
  // 4-bit palette.
  const std::string palette = le(0x000000, 4) + le(0x00ff0000, 4);  // index 1 is red (BGRX: 00 00 ff 00)
  auto c = decode(bmp(3, 1, 4, 0, palette, std::string("\x10\x10\0\0", 4)));
  ASSERT_TRUE(c);
  // The high half of each byte is the left pixel: 10 10 holds the indices 1, 0, 1 and one unused
  // 0, hence red, black, red. Positions 0, 3 and 6 are the red samples of the three pixels.
  EXPECT_EQ(c->pixels[0], 255);
  EXPECT_EQ(c->pixels[3], 0);
  EXPECT_EQ(c->pixels[6], 255);
  // 32-bit with an alpha mask in a 124-byte header.
  std::string masks = le(0x00ff0000, 4) + le(0x0000ff00, 4) + le(0x000000ff, 4) + le(0xff000000, 4);
  std::string v5 = bmp(1, 1, 32, 3, "", le(0x80112233, 4), 124);
  // The masks lie 40 bytes into the information header, behind the 14-byte file header. Replacing
  // 16 bytes by 16 leaves the pixel offset valid. They split 0x80112233 into alpha 80, red 11,
  // green 22 and blue 33.
  v5.replace(14 + 40, 16, masks);
  auto d = decode(v5);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->channels, 4);
  EXPECT_EQ((std::vector<uint8_t>(d->pixels.begin(), d->pixels.end())), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x80}));
  // 16-bit 5-5-5.
  auto e = decode(bmp(1, 1, 16, 0, "", le(0x7c00, 2) + std::string(2, '\0')));
  ASSERT_TRUE(e);
  // All five red bits are set, and 31 must stretch to the full 255; a plain shift by three would
  // stop at 248.
  EXPECT_EQ(e->pixels[0], 255);

  EXPECT_FALSE(decode(bmp(2, 2, 24, 0, "", px24.substr(0, 12))));          // truncated pixels
  EXPECT_FALSE(decode(bmp(2, 2, 8, 1, palette, px24)));                    // RLE8
  EXPECT_FALSE(decode(bmp(20000, 20000, 24, 0, "", px24)));                // over the pixel cap
  EXPECT_FALSE(decode(bmp(0, 2, 24, 0, "", px24)));                        // no width
  // The lowest 32-bit integer has no positive counterpart, so it cannot be turned into a top-down
  // height by negation.
  EXPECT_FALSE(decode(bmp(2, INT32_MIN, 24, 0, "", px24)));                // no sane height
  EXPECT_FALSE(decode(bmp(2, 2, 7, 0, "", px24)));                         // odd depth
  EXPECT_FALSE(decode("BM"));
}

TEST(BmpDecoder, SurvivesEveryTruncationAndRandomDamage) {
  // 5 x 3, 8-bit, every pixel palette index 1 (BGRX 66 55 44 00); rows of 5 bytes padded to 8.
  std::string good = bmp(5, 3, 8, 0, le(0x00112233, 4) + le(0x00445566, 4), std::string(24, '\x01'));
  // An image the decoder gives is always whole: its buffer holds exactly its pixels, within the cap.
  const auto whole = [](const Image& img) {
    // The width is widened to 64 bits before multiplying, so damaged sizes cannot wrap round and
    // slip under the cap.
    return img.width > 0 && img.height > 0 && img.channels > 0 && uint64_t(img.width) * img.height <= 100'000'000 &&
           img.pixels.size() == size_t(img.width) * img.height * img.channels;
  };
  const auto full = decode(good);
  ASSERT_TRUE(full);
  ASSERT_TRUE(whole(*full));
  EXPECT_EQ(full->width, 5);
  EXPECT_EQ(full->height, 3);
  // Steps by the decoder's own channel count and compares the first three samples, so the check
  // holds with or without alpha.
  for (size_t i = 0; i < full->pixels.size(); i += full->channels)
    ASSERT_EQ(std::vector<uint8_t>(full->pixels.begin() + i, full->pixels.begin() + i + 3),
              (std::vector<uint8_t>{0x44, 0x55, 0x66})) << "pixel " << i / full->channels;
  // A cut into the pixels (short of the last row's padding) is refused, never filled in.
  for (size_t n = 0; n + 3 < good.size(); ++n) EXPECT_FALSE(decode(good.substr(0, n))) << "cut to " << n << " bytes";
  // A fixed seed makes the damage the same on each run, so the case number in a failure message is
  // enough to reproduce it.
  std::mt19937 rng(7);
  size_t decoded = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string s = good;
    for (int k = 0; k < 4; ++k) s[rng() % s.size()] = char(rng());
    // Refusing a damaged file is fine; the demand is only that whatever does decode is consistent.
    if (auto img = decode(s)) {
      ++decoded;
      ASSERT_TRUE(whole(*img)) << "damage case " << i << ": " << img->width << " x " << img->height;
    }
  }
  EXPECT_GT(decoded, 0u);  // damage to the pixels alone still decodes: the check above ran
}

}  // namespace
}  // namespace kolvanet
