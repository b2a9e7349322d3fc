// Small files that declare huge pictures are refused before anything is allocated, and the decoders
// share one memory budget.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <zlib.h>

#include "media_fixtures.h"
#include "platform/image_codec.h"
#include "platform/memory_budget.h"

namespace kolvanet {
namespace {

using test::quoted;
using test::run;

std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

std::string png_chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  return be32(uint32_t(data.size())) + body +
         be32(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

// An RGB PNG of `width` × `height` whose IDAT holds the first `rows` rows deflated: black, but for a
// little noise at the start of each row, so that it packs like a picture and not like a bomb.
std::string png(uint32_t width, uint32_t height, uint32_t rows) {
  const size_t row = 1 + size_t(width) * 3;
  std::string raw(size_t(rows) * row, '\0');
  uint32_t noise = 1;
  for (size_t y = 0; y < rows; ++y)
    for (size_t x = 1; x < std::min<size_t>(row, 33); ++x) raw[y * row + x] = char((noise = noise * 1103515245 + 12345) >> 24);
  uLongf packed_size = compressBound(uLong(raw.size()));
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
            uLong(raw.size()), 9);
  packed.resize(packed_size);
  return "\x89PNG\r\n\x1A\n" + png_chunk("IHDR", be32(width) + be32(height) + std::string("\x08\x02\0\0\0", 5)) +
         png_chunk("IDAT", packed) + png_chunk("IEND", "");
}

// The peak resident memory (KiB) of `kolvanet-dev thumbnail FILE OUT`, and its exit status, as python3
// measures its child. (Measured from a small parent: Linux carries the high-water mark of the process
// that spawns a program over into the program's own.)
std::pair<long, int> thumbnail_tool_peak(const std::filesystem::path& file, const std::filesystem::path& out) {
  const std::string answer = test::output_of(
      "python3 -c 'import resource, subprocess, sys\n"
      "r = subprocess.run(sys.argv[1:], stderr=subprocess.DEVNULL)\n"
      "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, r.returncode)' " +
      quoted(KOLVANET_DEV_PROGRAM) + " thumbnail " + quoted(file) + " " + quoted(out));
  long peak = -1;
  int status = -1;
  if (std::sscanf(answer.c_str(), "%ld %d", &peak, &status) != 2) return {-1, -1};
  return {peak, status};
}

TEST(ImageBombs, SmallFilesClaimingHugePicturesAreRefused) {
  if (!test::have_tool("convert")) GTEST_SKIP() << "needs ImageMagick";
  test::TempDir dir;
  auto made = [&](const std::string& name) {
    EXPECT_TRUE(run("convert -size 16x16 xc:gray " + quoted(dir / name)));
    return test::read_file(dir / name);
  };
  auto put16 = [](std::string& s, size_t at, uint16_t v, bool big_endian) {
    s[at] = char(big_endian ? v >> 8 : v & 0xFF);
    s[at + 1] = char(big_endian ? v & 0xFF : v >> 8);
  };
  // Each small file, first as made, then with its header claiming about 100 megapixels.
  std::string jpeg = made("a.jpg"), jpeg_bomb = jpeg;
  const size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  put16(jpeg_bomb, sof + 5, 10000, true), put16(jpeg_bomb, sof + 7, 10000, true);
  std::string gif = made("a.gif"), gif_bomb = gif;  // logical screen: the frame stays 16 × 16
  put16(gif_bomb, 6, 10000, false), put16(gif_bomb, 8, 10000, false);
  std::string webp = made("a.webp"), webp_bomb = webp;
  ASSERT_EQ(webp.compare(12, 4, "VP8 "), 0);
  put16(webp_bomb, 26, 16383, false), put16(webp_bomb, 28, 6000, false);
  struct Case {
    ImageFormat format;
    std::string good, bomb;
  } cases[] = {
      {ImageFormat::Png, png(16, 16, 16), png(10000, 10000, 64)},
      {ImageFormat::Jpeg, jpeg, jpeg_bomb},
      {ImageFormat::Gif, gif, gif_bomb},
      {ImageFormat::Webp, webp, webp_bomb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.format));
    auto decode = [&](const std::string& s) {
      return decode_image(c.format, reinterpret_cast<const uint8_t*>(s.data()), s.size(), 300);
    };
    EXPECT_TRUE(decode(c.good));
    EXPECT_LT(c.bomb.size(), 8192u);
    EXPECT_FALSE(decode(c.bomb));
  }
}

// The 4 KB PNG claiming 10000 × 10000: its thumbnail is refused within a few megabytes of what the
// tool takes for a tiny picture, without the 300 MB that the claimed pixels would take, while a real
// picture of a fifth of that size does take its memory (so the measurement sees allocations).
TEST(ImageBombs, PeakMemoryOfTheThumbnailTool) {
  test::TempDir dir;
  const std::string bomb = png(10000, 10000, 64);
  ASSERT_LT(bomb.size(), 6000u);
  test::write_file(dir / "bomb.png", bomb);
  test::write_file(dir / "real.png", png(5000, 4000, 4000));  // 60 MB of pixels
  test::write_file(dir / "tiny.png", png(16, 16, 16));
  const auto [tiny_peak, tiny_status] = thumbnail_tool_peak(dir / "tiny.png", dir / "tiny.jpg");
  const auto [bomb_peak, bomb_status] = thumbnail_tool_peak(dir / "bomb.png", dir / "bomb.jpg");
  const auto [real_peak, real_status] = thumbnail_tool_peak(dir / "real.png", dir / "real.jpg");
  EXPECT_EQ(tiny_status, 0);
  EXPECT_EQ(bomb_status, 1);
  EXPECT_EQ(real_status, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "bomb.jpg"));
  EXPECT_GT(real_peak, bomb_peak + 50 * 1024) << "real " << real_peak << " KiB, bomb " << bomb_peak << " KiB";
  EXPECT_LT(bomb_peak, tiny_peak + 16 * 1024) << "bomb " << bomb_peak << " KiB, tiny picture " << tiny_peak << " KiB";
}

std::string le32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// Structures that grow with the file rather than with its picture: zTXt chunks (7 KB each, 7 MiB
// inflated) before a PNG's pixels, four million empty boxes after a HEIF picture, a million frames after
// an animation's first, a few bytes of an MP4 declaring eighty million samples. Each thumbnail is made
// or refused taking no more than the file's own bytes beyond what the plain file takes (each once took
// hundreds of megabytes to gigabytes).
TEST(ImageBombs, StructuresThatGrowWithTheFileCostNoMemory) {
  if (!test::have_tool("convert") || !test::have_tool("heif-enc") || !test::have_tool("ffmpeg"))
    GTEST_SKIP() << "needs ImageMagick, heif-enc and ffmpeg";
  test::TempDir dir;
  ASSERT_TRUE(run("convert -size 64x48 gradient:red-blue " + quoted(dir / "p.png") + " && heif-enc -q 50 -o " +
                  quoted(dir / "p.heic") + " " + quoted(dir / "p.png") +
                  " && convert -size 1x1 xc:red -define webp:lossless=true " + quoted(dir / "one.webp") +
                  " && ffmpeg -v error -f lavfi -i testsrc2=s=160x120:r=25:d=2 -c:v libx264 " + quoted(dir / "v.mp4")));
  // PNG: the zTXt chunks go before the image data.
  const std::string plain_png = png(64, 48, 48);
  std::string text_chunks;
  {
    std::string comment(7u << 20, 'A');  // under libpng's 8,000,000-byte limit on a chunk
    uLongf packed_size = compressBound(uLong(comment.size()));
    std::string packed(packed_size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(comment.data()),
              uLong(comment.size()), 9);
    packed.resize(packed_size);
    for (int i = 0; i < 16; ++i) text_chunks += png_chunk("zTXt", std::string("Comment\0\0", 9) + packed);
  }
  const size_t idat = plain_png.find("IDAT") - 4;
  // WebP: an animation of one lossless pixel a frame.
  const std::string one = test::read_file(dir / "one.webp");
  ASSERT_EQ(one.compare(12, 4, "VP8L"), 0);
  const std::string pixel = one.substr(12);
  auto chunk = [](const std::string& type, const std::string& data) {
    return type + le32(uint32_t(data.size())) + data + (data.size() % 2 ? std::string(1, '\0') : "");
  };
  const std::string frame = chunk("ANMF", std::string(12, '\0') + std::string("\x64\0\0\0", 4) + pixel);
  auto animation = [&](size_t frames) {
    std::string body =
        "WEBP" + chunk("VP8X", std::string("\x02\0\0\0\0\0\0\0\0\0", 10)) + chunk("ANIM", std::string(6, '\0'));
    body.reserve(body.size() + frames * frame.size());
    for (size_t i = 0; i < frames; ++i) body += frame;
    return "RIFF" + le32(uint32_t(body.size())) + body;
  };
  // MP4: one sample size for 80 Mi samples.
  const std::string mp4 = test::read_file(dir / "v.mp4");
  const size_t stsz = mp4.find("stsz");
  ASSERT_NE(stsz, std::string::npos);
  std::string declaring = mp4;
  declaring.replace(stsz + 8, 8, be32(100) + be32(80u << 20));
  const std::string heic = test::read_file(dir / "p.heic");
  std::string boxes;
  for (int i = 0; i < (4 << 20); ++i)
    boxes += std::string("\0\0\0\x08"
                         "free",
                         8);
  struct Case {
    const char* name;
    std::string plain, grown;
    int status;  // of the grown file's thumbnail: 0 made, 1 refused
  } cases[] = {
      {"png", plain_png, plain_png.substr(0, idat) + text_chunks + plain_png.substr(idat), 0},
      {"heic", heic, heic + boxes, 1},
      {"webp", animation(1), animation(1 << 20), 0},
      {"mp4", mp4, declaring, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plain = dir / (std::string("plain.") + c.name), grown = dir / (std::string("grown.") + c.name);
    test::write_file(plain, c.plain);
    test::write_file(grown, c.grown);
    const auto [plain_peak, plain_status] = thumbnail_tool_peak(plain, dir / "plain.jpg");
    const auto [grown_peak, grown_status] = thumbnail_tool_peak(grown, dir / "grown.jpg");
    EXPECT_EQ(plain_status, 0);
    EXPECT_EQ(grown_status, c.status);
    const long file_kib = long(c.grown.size() >> 10);
    EXPECT_LT(grown_peak, plain_peak + file_kib + 24 * 1024)
        << "grown " << grown_peak << " KiB, plain " << plain_peak << " KiB, file " << file_kib << " KiB";
  }
}

TEST(MemoryBudgetTest, HoldersWaitForRoomAndALargeRequestRunsAlone) {
  MemoryBudget budget(100);
  auto a = budget.reserve(60);
  std::atomic<int> stage{0};
  std::thread waiter([&] {
    auto b = budget.reserve(50);  // must wait for a
    stage = 1;
    auto big = std::shared_ptr<const void>();
    b.reset();
    big = budget.reserve(500);  // above the whole budget: runs once nothing else is held
    stage = 2;
  });
  // Nothing can happen until a goes: the waiter cannot have passed its first reservation.
  EXPECT_EQ(stage.load(), 0);
  EXPECT_EQ(budget.held(), 60u);
  a.reset();
  waiter.join();
  EXPECT_EQ(stage.load(), 2);
  EXPECT_EQ(budget.held(), 0u);
  // A thread that holds a reservation gets a second one at once, even beyond the budget.
  auto first = budget.reserve(80), second = budget.reserve(80);
  EXPECT_EQ(budget.held(), 160u);
}

}  // namespace
}  // namespace kolvanet
