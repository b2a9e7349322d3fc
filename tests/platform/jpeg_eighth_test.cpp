// The eighth-scale JPEG reader of thumbnails, judged against libjpeg's own eighth-scale decode of the
// same files; the files it leaves to libjpeg, and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>
#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_purge_allocator();  // AddressSanitizer's runtime (GCC ships no header for it)
#endif

#include "platform/decode_limit.h"
#include "platform/image_codec.h"
#include "platform/image_decoders.h"
#include "platform/image_planes.h"
#include "platform/memory_budget.h"
#include "test_util.h"

namespace kolvanet {
namespace {

struct Encoding {
  const char* name;
  int channels = 3;
  int h0 = 2, v0 = 2;  // luma sampling; chroma is 1 x 1
  int restart_mcus = 0;
  bool optimize = false, progressive = false, adobe = false, arithmetic = false;
  int quality = 90;
};

// A gradient with a disc and noise, so that every block carries AC coefficients to skip.
Image test_picture(int w, int h, int channels, uint32_t seed) {
  Image img(w, h, channels);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool disc = (x - w / 3) * (x - w / 3) + (y - h / 2) * (y - h / 2) < (h / 4) * (h / 4);
      const int n = int(rng() % 41) - 20;
      const int base[3] = {40 + 170 * x / w, disc ? 210 : 60 + 120 * y / h, disc ? 30 : 200 - 150 * x / w};
      for (int c = 0; c < channels; ++c) img.row(y)[x * channels + c] = uint8_t(std::clamp(base[c] + n, 0, 255));
    }
  return img;
}

std::string encode(const Image& img, const Encoding& e) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&c, &buf, &len);
  c.image_width = JDIMENSION(img.width), c.image_height = JDIMENSION(img.height);
  c.input_components = img.channels;
  c.in_color_space = img.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, e.quality, TRUE);
  if (img.channels == 3) c.comp_info[0].h_samp_factor = e.h0, c.comp_info[0].v_samp_factor = e.v0;
  c.restart_interval = JDIMENSION(e.restart_mcus);
  c.optimize_coding = e.optimize;
  c.arith_code = e.arithmetic;
  c.write_Adobe_marker = e.adobe;
  if (e.progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(img.row(int(c.next_scanline)));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), len);
  std::free(buf);
  return out;
}

// A libjpeg decode of a file, its header read and its scale set to an eighth.
struct LibjpegAtAnEighth {
  jpeg_decompress_struct c{};
  jpeg_error_mgr err;
  explicit LibjpegAtAnEighth(const std::string& file) {
    c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(file.data()), file.size());
    jpeg_read_header(&c, TRUE);
    c.scale_num = 1, c.scale_denom = 8;
  }
  ~LibjpegAtAnEighth() { jpeg_destroy_decompress(&c); }
};

// libjpeg at an eighth, as the thumbnail decode sets it up.
Image libjpeg_eighth(const std::string& file) {
  LibjpegAtAnEighth reader(file);
  jpeg_decompress_struct& c = reader.c;
  c.do_fancy_upsampling = FALSE;
  c.out_color_space = c.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&c);
  Image img(int(c.output_width), int(c.output_height), int(c.output_components));
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = img.row(int(c.output_scanline));
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  return img;
}

std::optional<Image> eighth(const std::string& file, uint32_t edge = 32) {
  return detail::decode_jpeg_eighth(reinterpret_cast<const uint8_t*>(file.data()), file.size(), edge);
}

// libjpeg's planar decode at an eighth, as the likeness hash sets it up: each component's samples,
// with the extent each plane covers.
struct RawPlane {
  std::vector<uint8_t> samples;
  int width = 0, height = 0;
  double extent_width = 0, extent_height = 0;
};
std::vector<RawPlane> libjpeg_planar_eighth(const std::string& file) {
  LibjpegAtAnEighth reader(file);
  jpeg_decompress_struct& c = reader.c;
  c.raw_data_out = TRUE;
  c.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&c);
  const int lines = c.max_v_samp_factor * c.min_DCT_scaled_size;
  const int groups = (int(c.output_height) + lines - 1) / lines;
  std::vector<RawPlane> planes(size_t(c.num_components));
  for (int k = 0; k < c.num_components; ++k) {
    const jpeg_component_info& comp = c.comp_info[k];
    auto& p = planes[size_t(k)];
    p.width = int(comp.width_in_blocks) * comp.DCT_scaled_size;
    p.height = comp.v_samp_factor * comp.DCT_scaled_size * groups;
    p.samples.resize(size_t(p.width) * size_t(p.height));
    p.extent_width = c.image_width * double(comp.h_samp_factor) * comp.DCT_scaled_size / (c.max_h_samp_factor * 8);
    p.extent_height = c.image_height * double(comp.v_samp_factor) * comp.DCT_scaled_size / (c.max_v_samp_factor * 8);
  }
  std::vector<JSAMPROW> rows[3];
  for (int g = 0; g < groups; ++g) {
    JSAMPARRAY arrays[3];
    for (int k = 0; k < c.num_components; ++k) {
      const int n = c.comp_info[k].v_samp_factor * c.comp_info[k].DCT_scaled_size;
      rows[k].clear();
      for (int r = 0; r < n; ++r) rows[k].push_back(planes[size_t(k)].samples.data() + size_t(g * n + r) * size_t(planes[size_t(k)].width));
      arrays[k] = rows[k].data();
    }
    jpeg_read_raw_data(&c, arrays, JDIMENSION(lines));
  }
  jpeg_abort_decompress(&c);
  return planes;
}

std::optional<PlanarPicture> planar_eighth(const std::string& file, ImageSize cover = {4, 4}) {
  return detail::decode_jpeg_planar_eighth(reinterpret_cast<const uint8_t*>(file.data()), file.size(), cover);
}

// The planes come out as libjpeg's at an eighth, sample for sample over each plane's extent, with the
// same extents; chroma at a quarter of the picture (4:2:0) too, which libjpeg decodes at 2 x 2 samples
// a block.
TEST(JpegEighth, PlanesMatchLibjpegPlanarAtAnEighth) {
  const Encoding cases[] = {
      {"grey", 1, 1, 1},
      {"4:4:4", 3, 1, 1},
      {"4:2:2 optimised", 3, 2, 1, 0, true},
      {"4:4:0", 3, 1, 2},
      {"4:2:0", 3, 2, 2},
      {"4:2:0 restarts every 3 MCUs", 3, 2, 2, 3},
      {"4:2:0 optimised, quality 100", 3, 2, 2, 0, true, false, false, false, 100},
      {"4:2:0 quality 40", 3, 2, 2, 0, false, false, false, false, 40},
      {"grey quality 100, restarts", 1, 1, 1, 5, false, false, false, false, 100},
  };
  for (const auto& e : cases)
    for (auto [w, h] : {std::pair{333, 251}, std::pair{320, 240}, std::pair{97, 130}}) {
      SCOPED_TRACE(std::string(e.name) + " " + std::to_string(w) + "x" + std::to_string(h));
      const std::string file = encode(test_picture(w, h, e.channels, uint32_t(w + h)), e);
      const auto want = libjpeg_planar_eighth(file);
      const auto got = planar_eighth(file);
      ASSERT_TRUE(got);
      ASSERT_EQ(got->planes.size(), want.size());
      for (size_t k = 0; k < want.size(); ++k) {
        SCOPED_TRACE("plane " + std::to_string(k));
        const SamplePlane& g = got->planes[k];
        const RawPlane& wp = want[k];
        EXPECT_DOUBLE_EQ(g.extent_width, wp.extent_width);
        EXPECT_DOUBLE_EQ(g.extent_height, wp.extent_height);
        const int cols = int(std::ceil(g.extent_width)), rows = int(std::ceil(g.extent_height));
        ASSERT_LE(cols, std::min(g.width, wp.width));
        ASSERT_LE(rows, std::min(g.height, wp.height));
        size_t differing = 0;
        for (int y = 0; y < rows; ++y)
          for (int x = 0; x < cols; ++x)
            differing += g.row(y)[x] != wp.samples[size_t(y) * size_t(wp.width) + size_t(x)];
        EXPECT_EQ(differing, 0u);
      }
    }
}

// The planar read asks the thread's decode limit once a row of MCUs, as libjpeg asks at each row it
// hands out, and stops at its first true answer; libjpeg, taking the file over, stops too.
TEST(JpegEighth, PlanesStopAtTheDecodeLimit) {
  const std::string file = encode(test_picture(333, 251, 3, 9), {"4:2:0", 3, 2, 2});  // 16 rows of MCUs
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
  int asked = 0;
  {
    const DecodeLimitScope scope([&] { return ++asked > 1 << 30; });
    EXPECT_TRUE(planar_eighth(file));
  }
  EXPECT_EQ(asked, 16);
  asked = 0;
  {
    const DecodeLimitScope scope([&] { return ++asked >= 2; });
    EXPECT_FALSE(planar_eighth(file));
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(decode_planar(ImageFormat::Jpeg, bytes, file.size(), {4, 4}));
  }
  EXPECT_TRUE(decode_planar(ImageFormat::Jpeg, bytes, file.size(), {4, 4}));
}

// With every component at full resolution the reader's pixels are libjpeg's, bit for bit. With
// subsampled chroma libjpeg keeps a little more colour detail (it decodes chroma at a quarter); the
// difference stays small.
TEST(JpegEighth, MatchesLibjpegAtAnEighth) {
  const Encoding cases[] = {
      {"grey", 1, 1, 1},
      {"4:4:4", 3, 1, 1},
      {"4:4:4 optimised tables, restarts", 3, 1, 1, 7, true},
      {"grey quality 100, restarts", 1, 1, 1, 5, false, false, false, false, 100},
      {"4:2:0", 3, 2, 2},
      {"4:2:0 restarts every MCU", 3, 2, 2, 1},
      {"4:2:2 optimised", 3, 2, 1, 0, true},
      {"4:4:0 quality 100", 3, 1, 2, 0, false, false, false, false, 100},
  };
  for (const auto& e : cases)
    for (auto [w, h] : {std::pair{333, 251}, std::pair{320, 240}}) {
      SCOPED_TRACE(std::string(e.name) + " " + std::to_string(w) + "x" + std::to_string(h));
      const std::string file = encode(test_picture(w, h, e.channels, uint32_t(w)), e);
      const Image want = libjpeg_eighth(file);
      const auto got = eighth(file);
      ASSERT_TRUE(got);
      ASSERT_EQ(got->width, want.width);
      ASSERT_EQ(got->height, want.height);
      ASSERT_EQ(got->channels, want.channels);
      const bool exact = e.channels == 1 || (e.h0 == 1 && e.v0 == 1);
      double total = 0;
      for (size_t i = 0; i < want.pixels.size(); ++i) total += std::abs(int(got->pixels[i]) - int(want.pixels[i]));
      const double mean = total / double(want.pixels.size());
      if (exact) EXPECT_EQ(got->pixels, want.pixels);
      else EXPECT_LT(mean, 3.0);
    }
}

// Progressive, arithmetic-coded and Adobe-marked files, and pictures not decoded at an eighth, go to
// libjpeg; the thumbnail decode still answers them.
TEST(JpegEighth, LeavesOtherFilesToLibjpeg) {
  const Image pic = test_picture(320, 240, 3, 1);
  for (const Encoding& e : {Encoding{"progressive", 3, 2, 2, 0, false, true},
                            Encoding{"adobe", 3, 2, 2, 0, false, false, true},
                            Encoding{"arithmetic", 3, 2, 2, 0, false, false, false, true}}) {
    SCOPED_TRACE(e.name);
    const std::string file = encode(pic, e);
    EXPECT_FALSE(eighth(file));
    EXPECT_FALSE(planar_eighth(file));
    const auto viaLibjpeg = decode_image(ImageFormat::Jpeg, reinterpret_cast<const uint8_t*>(file.data()), file.size(), 32);
    ASSERT_TRUE(viaLibjpeg);
    EXPECT_EQ(viaLibjpeg->width, 40);
  }
  const std::string plain = encode(pic, {"4:2:0"});
  EXPECT_FALSE(eighth(plain, 300));  // its 300-pixel thumbnail is made from the whole picture
  EXPECT_FALSE(eighth(plain, 0));
  EXPECT_FALSE(planar_eighth(plain, {68, 68}));  // an eighth would leave a side under twice the cover
  EXPECT_FALSE(planar_eighth(plain, {0, 0}));
}

// Cut short or with bytes overwritten, a file is either read to a picture of its size or left to
// libjpeg (which decodes a file cut short as far as it goes); nothing is read outside the file.
TEST(JpegEighth, DamagedFilesAreSafe) {
  const std::string file = encode(test_picture(333, 251, 3, 5), {"4:2:0 restarts", 3, 2, 2, 3});
  ASSERT_TRUE(eighth(file));
  ASSERT_TRUE(planar_eighth(file));
  for (size_t cut : {size_t(2), size_t(200), file.size() / 2, file.size() - 3}) {
    SCOPED_TRACE(cut);
    const std::string part = file.substr(0, cut);
    EXPECT_FALSE(eighth(part));
    EXPECT_FALSE(planar_eighth(part));
  }
  const std::string half = file.substr(0, file.size() / 2);
  EXPECT_TRUE(decode_image(ImageFormat::Jpeg, reinterpret_cast<const uint8_t*>(half.data()), half.size(), 32));
  // Bytes of the entropy data overwritten (the header keeps the picture's size).
  const size_t data = file.find("\xFF\xDA") + 14;
  ASSERT_LT(data, file.size());
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string bad = file;
    for (int k = 0; k < 1 + round % 4; ++k) bad[data + rng() % (bad.size() - data)] = char(rng());
    if (auto got = eighth(bad)) {
      EXPECT_EQ(got->width, 42);
      EXPECT_EQ(got->height, 32);
    }
    if (auto got = planar_eighth(bad)) {
      ASSERT_EQ(got->planes.size(), 3u);
      EXPECT_EQ(got->planes[0].width, 42);  // whole MCUs of 2 x 2 blocks
      EXPECT_EQ(got->planes[0].height, 32);
      EXPECT_DOUBLE_EQ(got->planes[0].extent_width, 333 / 8.0);
    }
  }
}

// This process's resident memory in bytes ("VmRSS:" now, "VmHWM:" its peak since reset_peak).
uint64_t resident(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size())) << 10;
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
// Freed memory that an allocator still holds goes back first (AddressSanitizer's quarantine).
uint64_t resident_now() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#endif
  return resident("VmRSS:");
}

// A 2,400 x 1,600 picture whose scan is followed by 32 Mi restart markers (64 MiB): its thumbnail and its
// planes are read as the plain file's are, taking no more memory than the file's bytes and what the
// decode counted in the decoders' budget, and the thread keeps nothing of it afterwards. (Each marker
// once cost a kept entry of 8 bytes: 0.4 GB at the peak, 256 MiB ever after.)
TEST(JpegEighth, MarkersAfterTheScanCostNoMemory) {
  const Image pic = test_picture(2400, 1600, 3, 11);
  const test::TempDir dir;
  const auto path = dir / "markers.jpg";
  const ImageSize cover{64, 64};
  for (const int restart_mcus : {0, 4}) {
    const std::string plain = encode(pic, {"4:2:0", 3, 2, 2, restart_mcus});
    ASSERT_EQ(plain.substr(plain.size() - 2), "\xFF\xD9");
    {
      std::string markers;
      markers.reserve(64u << 20);
      for (size_t i = 0; i < (32u << 20); ++i) markers += {'\xFF', char(0xD0 + i % 8)};
      std::ofstream(path, std::ios::binary) << plain.substr(0, plain.size() - 2) << markers << "\xFF\xD9";
    }
    const uint64_t file_bytes = std::filesystem::file_size(path);
    const auto* plain_data = reinterpret_cast<const uint8_t*>(plain.data());
    const auto want_thumbnail = decode_image(ImageFormat::Jpeg, plain_data, plain.size(), 300);
    const auto want_planes = decode_planar(ImageFormat::Jpeg, plain_data, plain.size(), cover);
    ASSERT_TRUE(want_thumbnail && want_planes);
    for (const bool planes : {false, true}) {
      SCOPED_TRACE(std::string(planes ? "planes" : "thumbnail") + ", restarts every " + std::to_string(restart_mcus));
      const uint64_t before = resident_now(), held_before = decoder_memory_budget().held();
      reset_peak();
      uint64_t counted = 0;
      {
        const auto bytes = read_file_buffer(path, kMaxEncodedImageBytes);
        ASSERT_TRUE(bytes);
        const auto* data = reinterpret_cast<const uint8_t*>(bytes->view().data());
        if (planes) {
          const auto got = decode_planar(ImageFormat::Jpeg, data, bytes->view().size(), cover);
          ASSERT_TRUE(got);
          counted = decoder_memory_budget().held() - held_before;
          ASSERT_EQ(got->planes.size(), want_planes->planes.size());
          for (size_t k = 0; k < got->planes.size(); ++k)
            EXPECT_TRUE(std::equal(got->planes[k].row(0), got->planes[k].row(got->planes[k].height),
                                   want_planes->planes[k].row(0)));
        } else {
          const auto got = decode_image(ImageFormat::Jpeg, data, bytes->view().size(), 300);
          ASSERT_TRUE(got);
          counted = decoder_memory_budget().held() - held_before;
          EXPECT_EQ(got->pixels, want_thumbnail->pixels);
        }
      }
      const uint64_t peak = resident("VmHWM:"), after = resident_now();
      std::printf(
          "    %s, restarts every %d MCUs: resident %.1f MB before, peak %.1f MB (file %.1f MB, counted %.1f MB), "
          "%.1f MB after\n",
          planes ? "planes" : "thumbnail", restart_mcus, before / 1e6, peak / 1e6, file_bytes / 1e6, counted / 1e6,
          after / 1e6);
      EXPECT_LT(counted, 64u << 20);
      EXPECT_LE(peak, before + file_bytes + counted + (16u << 20));
      EXPECT_LE(after, before + (50u << 20));
      EXPECT_EQ(decoder_memory_budget().held(), held_before);
    }
  }
}

}  // namespace
}  // namespace kolvanet
