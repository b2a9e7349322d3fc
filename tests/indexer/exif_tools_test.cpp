// Our EXIF and movie-header readers against independent tools: pictures made by ImageMagick with
// EXIF written by exiftool, videos made by ffmpeg; exiftool and ffprobe judge what we read.
#include <gtest/gtest.h>
#include <stdio.h>

#include <nlohmann/json.hpp>

#include "indexer/exif.h"
#include "indexer/video_time.h"
#include "test_util.h"

namespace kolvanet {
namespace {

// Each test shells out to make a media file, reads it with our reader and compares the result with
// what an independent tool reports for the same file. The expected values come from the tool's
// reading, not from the values the test asked to be written. A command that fails yields no value,
// which the tests turn into a skip, a tolerated gap or a failure. Quoting only wraps text in
// single quotes, so paths and values passed to the shell must contain none themselves.
std::string quote(const std::string& s) { return "'" + s + "'"; }

// Returns standard output only when the command exits with status 0. A successful command that
// prints nothing still yields an empty string, so callers test for a value, not for text.
std::optional<std::string> run(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  // Reads until end of file before pclose, so a command with much output cannot block on a full
  // pipe.
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

bool have(const char* tool) { return run(std::string("command -v ") + tool).has_value(); }

// The quoted display form of an ASCII text, written independently of the reader.
std::string displayed(const std::string& s) {
  std::string out = "\"";
  // The bytes must be unsigned: as a signed char, 0xC3 would be negative, pass the test for
  // control characters and print sign-extended instead of as \xc3.
  for (unsigned char c : s) {
    char buf[8];
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c < 0x20 || c > 0x7E) std::snprintf(buf, sizeof buf, "\\x%02x", c), out += buf;
    else out += static_cast<char>(c);
  }
  return out + "\"";
}

// The date is in EXIF form with colons, and the coordinates are signed: negative means south or
// west.
struct Picture {
  std::string ext;
  std::string model, date;
  double focal, fnumber;
  int iso;
  double lat, lng;
};

void expect_agrees(const std::filesystem::path& file) {
  // With -n the values come as plain numbers, and -j prints an array with one object per file,
  // hence the [0]. The Composite coordinates already carry the sign of their Ref tags, and the
  // IFD0 prefix asks for the size stored as a tag, not the size of the decoded picture.
  auto out = run("exiftool -n -j -Model -DateTimeOriginal -FocalLength -FNumber -ISO -Composite:GPSLatitude "
                 "-Composite:GPSLongitude -IFD0:ImageWidth -IFD0:ImageHeight " + quote(file.string()));
  ASSERT_TRUE(out) << file;
  auto tool = nlohmann::json::parse(*out)[0];
  auto ours = read_exif(file);
  ASSERT_TRUE(ours) << file;
  auto text = [&](const char* k) { return tool.contains(k) ? std::optional(tool[k].get<std::string>()) : std::nullopt; };
  auto number = [&](const char* k) { return tool.contains(k) ? std::optional(tool[k].get<double>()) : std::nullopt; };
  auto parsed = [](const std::optional<std::string>& s) { return s ? std::optional(std::stod(*s)) : std::nullopt; };
  // Both sides must have the value or both lack it. The ASSERT leaves only this lambda, so the
  // remaining fields are still compared.
  auto near = [&](std::optional<double> a, std::optional<double> b, const char* what) {
    ASSERT_EQ(a.has_value(), b.has_value()) << what << " " << file;
    if (a) {
      EXPECT_NEAR(*a, *b, 1e-9) << what << " " << file;
    }
  };
  auto model = text("Model");
  EXPECT_EQ(ours->camera_model, model ? std::optional(displayed(*model)) : std::nullopt) << file;
  auto date = text("DateTimeOriginal");
  // Turns "2019:07:14 09:05:33" into "2019-07-14 09:05:33"; the colons of the time stay.
  if (date && date->size() == 19) (*date)[4] = (*date)[7] = '-';
  EXPECT_EQ(ours->taken_at, date) << file;
  near(parsed(ours->focal_length), number("FocalLength"), "FocalLength");
  near(parsed(ours->aperture), number("FNumber"), "FNumber");
  near(ours->iso, number("ISO"), "ISO");
  near(ours->gps_lat, number("GPSLatitude"), "GPSLatitude");
  near(ours->gps_lng, number("GPSLongitude"), "GPSLongitude");
  near(ours->width, number("ImageWidth"), "ImageWidth");
  near(ours->height, number("ImageHeight"), "ImageHeight");
}

TEST(ExifAgainstExiftool, PicturesOfEveryContainer) {
  if (!have("exiftool") || !have("convert")) GTEST_SKIP() << "exiftool or ImageMagick missing";
  test::TempDir tmp;
  // The coordinates cover all four sign combinations, and the PNG's model has non-ASCII bytes and
  // quotes to exercise the escaping.
  const Picture pictures[] = {
      {"jpg", "Canon EOS R5", "2019:07:14 09:05:33", 50, 2.8, 200, 31.240025, 121.4737},
      {"png", "Caf\xC3\xA9 \"Cam\"", "2020:01:02 03:04:05", 4.25, 1.8, 640, -33.8688, 151.2093},
      {"webp", "Pixel 8", "2021:12:31 23:59:59", 6.9, 1.7, 50, 51.5072, -0.1276},
      {"tif", "NIKON Z 6", "2018:02:03 04:05:06", 24, 4, 12800, -22.9068, -43.1729},
      {"heic", "iPhone 15", "2023:05:06 07:08:09", 6.86, 1.78, 80, 35.6762, 139.6503},
      {"avif", "Galaxy S24", "2024:03:04 05:06:07", 5.4, 2.2, 125, 37.5665, 126.978},
  };
  int checked = 0;
  for (const auto& p : pictures) {
    auto file = tmp / ("a." + p.ext);
    if (!run("convert -size 96x64 gradient:red-blue " + quote(file.string()))) {
      if (p.ext == "heic" || p.ext == "avif") continue;  // an ImageMagick without the HEIF coder
      FAIL() << "convert failed for " << p.ext;
    }
    char args[1024];
    // %g keeps six significant digits, so 31.240025 is written as 31.24. That does no harm, since
    // both readers are compared on the stored value. The sign goes into the Ref tags, the
    // magnitude into the coordinates.
    std::snprintf(args, sizeof args,
                  "-DateTimeOriginal=%s -FocalLength=%g -FNumber=%g -ISO=%d -GPSLatitude=%g "
                  "-GPSLatitudeRef=%s -GPSLongitude=%g -GPSLongitudeRef=%s",
                  quote(p.date).c_str(), p.focal, p.fnumber, p.iso, std::abs(p.lat), p.lat < 0 ? "S" : "N",
                  std::abs(p.lng), p.lng < 0 ? "W" : "E");
    ASSERT_TRUE(run("exiftool -q -overwrite_original -Model=" + quote(p.model) + " " + args + " " + quote(file.string())))
        << p.ext;
    expect_agrees(file);
    ++checked;
  }
  // Only HEIC and AVIF may be skipped, so the other four must have been compared.
  EXPECT_GE(checked, 4);
}

// PNG chunks as (type, whole chunk bytes).
std::vector<std::pair<std::string, std::string>> png_chunks(const std::string& png) {
  std::vector<std::pair<std::string, std::string>> out;
  // Starts after the 8-byte signature. Each chunk has 12 bytes around its n data bytes: length,
  // type and CRC, 4 each.
  for (size_t p = 8; p + 12 <= png.size();) {
    size_t n = (size_t(uint8_t(png[p])) << 24) | (size_t(uint8_t(png[p + 1])) << 16) | (size_t(uint8_t(png[p + 2])) << 8) |
               size_t(uint8_t(png[p + 3]));
    out.push_back({png.substr(p + 4, 4), png.substr(p, n + 12)});
    p += n + 12;
  }
  return out;
}

TEST(ExifAgainstExiftool, PngWithExifAfterTheImageData) {
  if (!have("exiftool") || !have("convert")) GTEST_SKIP() << "exiftool or ImageMagick missing";
  test::TempDir tmp;
  auto file = tmp / "late.png";
  ASSERT_TRUE(run("convert -size 96x64 gradient:red-blue " + quote(file.string())));
  ASSERT_TRUE(run("exiftool -q -overwrite_original -Model=Late -DateTimeOriginal='2022:02:02 02:02:02' " +
                  quote(file.string())));
  // Move eXIf behind IDAT, just before IEND.
  std::string png = test::read_file(file), exif, rest;
  for (auto& [type, bytes] : png_chunks(png)) {
    if (type == "eXIf") exif = bytes;
    else if (type != "IEND") rest += bytes;
  }
  ASSERT_FALSE(exif.empty());
  // IEND carries no data, so it is exactly the last 12 bytes.
  std::string iend = png.substr(png.size() - 12);
  test::write_file(file, png.substr(0, 8) + rest + exif + iend);
  expect_agrees(file);
  EXPECT_EQ(read_exif(file)->taken_at, "2022-02-02 02:02:02");
  // A chunk whose CRC does not match is not taken for one.
  exif.back() ^= 1;  // the data stays intact, only its CRC is off
  test::write_file(file, png.substr(0, 8) + rest + exif + iend);
  EXPECT_FALSE(read_exif(file));
}

TEST(ExifAgainstExiftool, PicturesWithoutExif) {
  if (!have("convert")) GTEST_SKIP() << "ImageMagick missing";
  test::TempDir tmp;
  for (const char* ext : {"jpg", "png", "webp"}) {
    auto file = tmp / (std::string("plain.") + ext);
    ASSERT_TRUE(run("convert -size 16x16 xc:green -strip " + quote(file.string())));
    EXPECT_FALSE(read_exif(file)) << ext;
  }
}

TEST(VideoTimeAgainstFfprobe, Mp4AndMovWithAndWithoutFaststart) {
  if (!have("ffmpeg") || !have("ffprobe")) GTEST_SKIP() << "ffmpeg missing";
  test::TempDir tmp;
  for (std::string ext : {"mp4", "mov"}) {
    for (bool faststart : {true, false}) {
      auto file = tmp / ((faststart ? "fast." : "slow.") + ext);
      ASSERT_TRUE(run("ffmpeg -v error -f lavfi -i testsrc=duration=2:size=320x240:rate=25 -c:v mpeg4 "
                      "-metadata creation_time=2023-12-22T01:01:01Z " +
                      std::string(faststart ? "-movflags +faststart " : "") + quote(file.string())));
      auto probed = run("ffprobe -v error -show_entries format_tags=creation_time -of default=nw=1:nk=1 " +
                        quote(file.string()));
      ASSERT_TRUE(probed && probed->size() >= 19) << file;
      std::string expect = probed->substr(0, 19);
      expect[10] = ' ';
      // The header counts only where it lies within the first 8192 bytes.
      std::string head = test::read_file(file).substr(0, 8192);
      auto at = head.find("mvhd");
      // The 16 bytes from the type on hold the type, version and flags, and 8 bytes that cover the
      // creation time in its 32-bit or 64-bit form.
      bool reachable = at != std::string::npos && at + 16 <= head.size();
      // Makes sure that both layouts are really exercised: without faststart the header must lie
      // too far back, or the case without a result would go untested.
      EXPECT_EQ(reachable, faststart) << file;
      EXPECT_EQ(read_video_creation_time(file), reachable ? std::optional(expect) : std::nullopt) << file;
    }
  }
}

}  // namespace
}  // namespace kolvanet
