/*
 * Builds small TIFF blocks field by field and checks what EXIF reading makes of them. A table of
 * cases gives each field as a function of the byte order, so one table serves little-endian and
 * big-endian blocks; the main test files the fields under their directories, builds the block and
 * compares one JSON key. The other tests cover cut blocks, a pointer cycle, the thumbnail
 * directory, the image containers that can carry a block, and paths on disk.
 */
#include "indexer/exif.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "platform/tiff_builder.h"
#include "test_util.h"

namespace kolvanet {
namespace {

using test::Field;
using test::Raw;
using test::TiffBuilder;

enum class Dir { Ifd0, Exif, Gps };

// A block that cannot be read becomes JSON null, while a readable block gives an object whose
// absent fields are null; the tests rely on that difference. Going through to_json and the parser
// also checks that quotes and backslashes in the stored text are escaped properly.
nlohmann::json info_json(const std::string& block) {
  MemorySource src(block);
  auto info = exif_info_from_block(src);
  if (!info) return nullptr;
  return nlohmann::json::parse(to_json(*info));
}

// The fields are made on demand because their raw bytes must be encoded in the byte order of the
// block they go into.
struct Case {
  const char* name;
  std::function<std::vector<std::pair<Dir, Field>>(const Raw&)> fields;
  const char* key;       // the ExifInfo field looked at
  nlohmann::json expect;  // its value; a number is compared to within 1e-9
};

std::vector<Case> cases() {
  using P = std::vector<std::pair<Dir, Field>>;
  // Type and count are passed apart from the bytes, so a case can describe odd fields, such as a
  // count of 0 or text with no closing NUL. Types are TIFF's: 2 text, 3 short, 4 long, 5 rational,
  // 8 signed short, 10 signed rational.
  auto one = [](Dir d, uint16_t tag, uint16_t type, uint32_t count, std::function<std::string(const Raw&)> raw) {
    return [=](const Raw& r) { return P{{d, Field{tag, type, count, raw(r)}}}; };
  };
  auto text = [](Dir d, uint16_t tag, std::string s) {
    return [=](const Raw&) { return P{{d, test::ascii(tag, s)}}; };
  };
  // Holding the helper by reference is enough here, as rat is called only inside cases(). The
  // functions it returns outlive that call and so carry copies.
  auto rat = [&](uint16_t tag, uint16_t type, std::vector<std::pair<int64_t, int64_t>> v) {
    return one(Dir::Exif, tag, type, v.size(), [=](const Raw& r) { return r.rationals(v); });
  };
  // Without a reference the field is left out altogether. A given reference must include its NUL,
  // because its size is used as the count.
  auto gps = [](std::vector<std::pair<int64_t, int64_t>> lat, std::optional<std::string> ref, uint16_t type = 5) {
    return [=](const Raw& r) {
      P p{{Dir::Gps, Field{0x0002, type, static_cast<uint32_t>(lat.size()), r.rationals(lat)}}};
      if (ref) p.push_back({Dir::Gps, Field{0x0001, 2, static_cast<uint32_t>(ref->size()), *ref}});
      return p;
    };
  };
  // 31° 14′ 24.09″: 31 + 14/60 + 24.09/3600 = 31.240025.
  std::vector<std::pair<int64_t, int64_t>> shanghai{{31, 1}, {14, 1}, {2409, 100}};
  // Text is stored in display form, with its own quotes and escapes, hence the inner quotes
  // expected here. A date is rewritten only if its first 19 characters fit the pattern, with no
  // range check; otherwise the quoted text stays, except that 19 characters of blanks, with or
  // without the colons, give "unknown". ISO takes the first of several values but rejects rational
  // and signed types. Only a reference of exactly "S" makes a latitude negative.
  return {
      {"date", text(Dir::Exif, 0x9003, "2019:07:14 09:05:33"), "taken_at", "2019-07-14 09:05:33"},
      {"date unchecked ranges", text(Dir::Exif, 0x9003, "2021:13:45 25:61:61"), "taken_at", "2021-13-45 25:61:61"},
      {"date with a tail", text(Dir::Exif, 0x9003, "2019:07:14 09:05:33.123"), "taken_at", "2019-07-14 09:05:33"},
      {"date too short", text(Dir::Exif, 0x9003, "2019:07:14"), "taken_at", "\"2019:07:14\""},
      {"date blank", text(Dir::Exif, 0x9003, std::string(19, ' ')), "taken_at", "unknown"},
      {"date blank separators", text(Dir::Exif, 0x9003, "    :  :     :  :  "), "taken_at", "unknown"},
      {"date twenty blanks", text(Dir::Exif, 0x9003, std::string(20, ' ')), "taken_at", "\"" + std::string(20, ' ') + "\""},
      {"date letter", text(Dir::Exif, 0x9003, "2019:07:14 09:05:3x"), "taken_at", "\"2019:07:14 09:05:3x\""},
      {"date without string", one(Dir::Exif, 0x9003, 2, 0, [](const Raw&) { return ""; }), "taken_at", ""},
      {"date as short", one(Dir::Exif, 0x9003, 3, 2, [](const Raw& r) { return r.u16s({7, 9}); }), "taken_at", "7, 9"},
      {"model", text(Dir::Ifd0, 0x0110, "Canon EOS R5"), "camera_model", "\"Canon EOS R5\""},
      {"model escapes", text(Dir::Ifd0, 0x0110, "A\"B\\C\x7F"), "camera_model", "\"A\\\"B\\\\C\\x7f\""},
      {"model utf-8", text(Dir::Ifd0, 0x0110, "\xE4\xBD\xB3"), "camera_model", "\"\\xe4\\xbd\\xb3\""},
      {"model two strings", one(Dir::Ifd0, 0x0110, 2, 4, [](const Raw&) { return std::string("A\0B\0", 4); }),
       "camera_model", "\"A\", \"B\""},
      {"model without NUL", one(Dir::Ifd0, 0x0110, 2, 2, [](const Raw&) { return std::string("XY"); }), "camera_model",
       "\"XY\""},
      {"model in exif only", text(Dir::Exif, 0x0110, "X"), "camera_model", nullptr},
      {"focal 50/1", rat(0x920A, 5, {{50, 1}}), "focal_length", "50"},
      {"fnumber 28/10", rat(0x829D, 5, {{28, 10}}), "aperture", "2.8"},
      {"fnumber x/0", rat(0x829D, 5, {{1, 0}}), "aperture", "inf"},
      {"fnumber 0/0", rat(0x829D, 5, {{0, 0}}), "aperture", "NaN"},
      {"focal signed", rat(0x920A, 10, {{-5, 2}}), "focal_length", "-2.5"},
      {"focal tiny", rat(0x920A, 5, {{1, 10000000}}), "focal_length", "0.0000001"},
      {"focal two", rat(0x920A, 5, {{3, 2}, {2, 1}}), "focal_length", "1.5, 2"},
      {"focal short", one(Dir::Exif, 0x920A, 3, 1, [](const Raw& r) { return r.u16s({35}); }), "focal_length", "35"},
      {"fnumber ascii", text(Dir::Exif, 0x829D, "2.8"), "aperture", "\"2.8\""},
      {"iso short", one(Dir::Exif, 0x8827, 3, 1, [](const Raw& r) { return r.u16s({200}); }), "iso", 200},
      {"iso long", one(Dir::Exif, 0x8827, 4, 1, [](const Raw& r) { return r.u32s({70000}); }), "iso", 70000},
      {"iso two shorts", one(Dir::Exif, 0x8827, 3, 2, [](const Raw& r) { return r.u16s({100, 200}); }), "iso", 100},
      {"iso rational", rat(0x8827, 5, {{200, 1}}), "iso", nullptr},
      {"iso signed", one(Dir::Exif, 0x8827, 8, 1, [](const Raw& r) { return r.u16s({200}); }), "iso", nullptr},
      {"iso empty", one(Dir::Exif, 0x8827, 3, 0, [](const Raw&) { return ""; }), "iso", nullptr},
      {"width long", one(Dir::Ifd0, 0x0100, 4, 1, [](const Raw& r) { return r.u32s({4000}); }), "width", 4000},
      {"height short", one(Dir::Ifd0, 0x0101, 3, 1, [](const Raw& r) { return r.u16s({3000}); }), "height", 3000},
      {"height byte", one(Dir::Ifd0, 0x0101, 1, 1, [](const Raw&) { return std::string("\x09"); }), "height", 9},
      {"gps north", gps(shanghai, std::string("N\0", 2)), "gps_lat", 31.240025},
      {"gps south", gps(shanghai, std::string("S\0", 2)), "gps_lat", -31.240025},
      {"gps no reference", gps(shanghai, std::nullopt), "gps_lat", 31.240025},
      {"gps lower-case s", gps(shanghai, std::string("s\0", 2)), "gps_lat", 31.240025},
      {"gps reference SS", gps(shanghai, std::string("SS\0", 3)), "gps_lat", 31.240025},
      {"gps zero denominator", gps({{31, 1}, {14, 0}, {0, 1}}, std::string("N\0", 2)), "gps_lat", nullptr},
      {"gps two elements", gps({{31, 1}, {14, 1}}, std::string("N\0", 2)), "gps_lat", nullptr},
      {"gps signed rationals", gps(shanghai, std::string("N\0", 2), 10), "gps_lat", nullptr},
      {"gps west",
       [](const Raw& r) {
         // Longitude has its own value and reference tags: 121 + 30/60 = 121.5, negated by the W.
         return std::vector<std::pair<Dir, Field>>{
             {Dir::Gps, Field{0x0004, 5, 3, r.rationals({{121, 1}, {30, 1}, {0, 1}})}},
             {Dir::Gps, test::ascii(0x0003, "W")}};
       },
       "gps_lng", -121.5},
  };
}

TEST(ExifInfo, StoredTextOfEachFieldInBothByteOrders) {
  for (bool le : {true, false}) {
    for (const auto& c : cases()) {
      TiffBuilder b;
      b.le = le;
      // The builder and Raw must be given the same order. If they differed, a short of 200
      // (0x00C8) would be read as 0xC800, or 51200.
      for (auto& [dir, f] : c.fields(Raw{le})) (dir == Dir::Ifd0 ? b.ifd0 : dir == Dir::Exif ? b.exif : b.gps).push_back(f);
      auto got = info_json(b.build());
      // Indexing a JSON null also yields null, so without this check the cases that expect null
      // would pass on a block that was never read.
      ASSERT_TRUE(got.is_object()) << c.name;
      // Only floating-point expectations get the tolerance; integers, texts and nulls must match
      // exactly.
      if (c.expect.is_number_float())
        EXPECT_NEAR(got[c.key].get<double>(), c.expect.get<double>(), 1e-9) << c.name << (le ? " II" : " MM");
      else
        EXPECT_EQ(got[c.key], c.expect) << c.name << (le ? " II" : " MM");
    }
  }
}

TEST(ExifInfo, Ifd1IsNeverConsulted) {
  TiffBuilder b;
  b.ifd0 = {test::ascii(0x010F, "Maker")};
  // IFD1 describes the embedded thumbnail, so its width of 160 would be wrong for the picture
  // itself. IFD0 has neither field, so a fallback to IFD1 would show up here.
  b.ifd1 = {test::ascii(0x0110, "Thumb model"), {0x0100, 3, 1, Raw{true}.u16s({160})}};
  auto got = info_json(b.build());
  ASSERT_TRUE(got.is_object());
  EXPECT_TRUE(got["camera_model"].is_null());
  EXPECT_TRUE(got["width"].is_null());
}

TEST(ExifInfo, EmptyButPresentWhenTheBlockReads) {
  TiffBuilder b;
  // The maker is not among the reported fields, so the block is readable yet yields nothing.
  b.ifd0 = {test::ascii(0x010F, "Maker")};
  auto got = info_json(b.build());
  ASSERT_TRUE(got.is_object());
  for (auto& [k, v] : got.items()) EXPECT_TRUE(v.is_null()) << k;
}

TEST(ExifInfo, TruncatedAndCorruptBlocks) {
  TiffBuilder b;
  b.ifd0 = {test::ascii(0x0110, "A long camera model")};
  b.exif = {test::ascii(0x9003, "2019:07:14 09:05:33")};
  // A TIFF block starts with 8 header bytes; a directory is a 2-byte count, 12 bytes per entry and
  // a 4-byte offset to the next one. IFD0 has two entries here, the model and the pointer to the
  // Exif directory, so 22 bytes end after the first entry and 38 bytes end with the directory,
  // before the model text.
  std::string full = b.build();
  // Cut inside IFD0's entries: nothing at all.
  EXPECT_TRUE(info_json(full.substr(0, 8 + 2 + 12)).is_null());
  EXPECT_TRUE(info_json(full.substr(0, 7)).is_null());
  EXPECT_TRUE(info_json("XX*\0" + full.substr(4)).is_null());
  // Cut after IFD0 and its next-directory field: the block reads; what lies beyond is absent.
  auto got = info_json(full.substr(0, 8 + 2 + 12 * 2 + 4));
  ASSERT_TRUE(got.is_object());
  EXPECT_TRUE(got["camera_model"].is_null());
  EXPECT_TRUE(got["taken_at"].is_null());
  // Every prefix reads safely; the date appears only once its value is whole.
  for (size_t n = 0; n <= full.size(); ++n) {
    auto j = info_json(full.substr(0, n));
    // The full length satisfies this by its first operand, so the loop pins the shorter prefixes:
    // none may give a date. That needs the date's value to be the last thing in the block.
    bool whole = n == full.size() || (j.is_object() && !j["taken_at"].is_null());
    EXPECT_EQ(whole, n == full.size()) << n;
  }
}

TEST(ExifInfo, PointerCyclesEnd) {
  TiffBuilder b;
  // Offset 8 is where IFD0 starts, right after the header, so following the pointer leads back to
  // the same directory.
  b.ifd0 = {{0x8769, 4, 1, Raw{true}.u32s({8})}, test::ascii(0x0110, "M")};  // Exif points at IFD0
  auto got = info_json(b.build());
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got["camera_model"], "\"M\"");
  std::string block = b.build();
  MemorySource src(block);
  EXPECT_FALSE(tiff::read_ifd1(src));
}

TEST(ExifInfo, ThroughEachContainer) {
  TiffBuilder b;
  b.exif = {test::ascii(0x9003, "2020:01:02 03:04:05")};
  std::string tiff = b.build();
  // The same block goes into JPEG, PNG, WebP and two HEIF forms, and finally stands alone as a
  // bare TIFF.
  for (const auto& file : {test::jpeg_with(tiff), test::png_with(tiff), test::webp_with(tiff), test::heif_with(tiff),
                           test::heif_with(tiff, true), tiff}) {
    MemorySource src(file);
    auto info = read_exif(src);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->taken_at, "2020-01-02 03:04:05");
  }
  // JPEG lengths are big-endian and count their own two bytes, so 4 covers "ab". The scan marker
  // FF DA follows with no Exif segment before it.
  std::string jpeg_without = "\xFF\xD8\xFF\xE0" + Raw{false}.put(4, 2) + "ab\xFF\xDA" + Raw{false}.put(2, 2);
  std::string png_without = "\x89PNG\r\n\x1A\n" + test::png_chunk("IHDR", std::string(13, '\0')) + test::png_chunk("IEND", "");
  std::string corrupt = test::jpeg_with("MM\0*\xFF\xFF\xFF\xFF");
  for (const auto& file : {jpeg_without, png_without, corrupt, std::string("GIF89a")}) {
    MemorySource src(file);
    EXPECT_FALSE(read_exif(src));
  }
}

TEST(ExifInfo, ReadsFilesAndNotMissingOnes) {
  test::TempDir tmp;
  TiffBuilder b;
  b.ifd0 = {test::ascii(0x0110, "Pixel 8")};
  test::write_file(tmp / "a.jpg", test::jpeg_with(b.build()));
  auto info = read_exif(tmp / "a.jpg");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->camera_model, "\"Pixel 8\"");
  EXPECT_FALSE(read_exif(tmp / "missing.jpg"));
  EXPECT_FALSE(read_exif(tmp.path()));  // a folder
  // A plain read-only open of a FIFO waits for a writer, so a mistake here would hang the test
  // rather than fail it.
  ASSERT_EQ(::mkfifo((tmp / "pipe.jpg").c_str(), 0600), 0);  // nobody writes: must not block
  EXPECT_FALSE(read_exif(tmp / "pipe.jpg"));
}

}  // namespace
}  // namespace kolvanet
