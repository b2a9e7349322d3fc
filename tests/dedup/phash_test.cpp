#include "dedup/phash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <set>

#include "dedup/bktree.h"
#include "dedup/file_memo.h"
#include "dedup/phash_layer.h"
#include "media_fixtures.h"
#include "platform/image.h"
#include "platform/image_codec.h"
#include "platform/image_planes.h"

namespace kolvanet {
namespace {

using test::quoted;

const std::string kFalling = std::string(64, 'f') + std::string(64, '0');

PHash random_hash(std::mt19937_64& rng) {
  PHash h;
  for (auto& w : h.words) w = rng();
  return h;
}

PHash flip_bits(PHash h, std::mt19937_64& rng, int count) {
  std::set<int> bits;
  while (int(bits.size()) < count) bits.insert(int(rng() % 512));
  for (int k : bits) h.words[size_t(k / 64)] ^= uint64_t(1) << (63 - k % 64);
  return h;
}

TEST(PHash, GridBitsAndText) {
  PHashGrid falling{};
  for (auto& row : falling)
    for (int c = 0; c < kPHashGrid; ++c) row[size_t(c)] = uint8_t(200 - 10 * c);
  EXPECT_EQ(phash_text(phash_of_grid(falling)), kFalling);

  // A single brighter cell at row 0, column 1: bit 1 (brighter than its right neighbour) and bit 257
  // (brighter than the cell below) are set, and bit 0 stays clear (its left neighbour is darker).
  PHashGrid one{};
  one[0][1] = 9;
  const std::string text = phash_text(phash_of_grid(one));
  EXPECT_EQ(text.substr(0, 1), "4");
  EXPECT_EQ(text.substr(64, 1), "4");
  EXPECT_EQ(std::count(text.begin(), text.end(), '0'), 126);
  EXPECT_EQ(phash_text(*phash_from_text(text)), text);
}

// Each cell is the exact mean of the area it covers: on a 20-pixel axis a cell is 20/17 pixels wide,
// so the first takes all of pixel 0 and 3/17 of pixel 1, the last 3/17 of pixel 18 and all of 19.
TEST(PHash, MeanGridTakesExactAreaMeans) {
  Image ramp(20, 17, 1);
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 20; ++x) ramp.row(y)[x] = uint8_t(10 * x);
  const PHashMeanGrid g = phash_mean_grid(ramp);
  for (int r : {0, 8, 16}) {
    EXPECT_NEAR(g[size_t(r)][0], 1.5f, 1e-4f);
    EXPECT_NEAR(g[size_t(r)][16], 188.5f, 1e-4f);
  }
  Image red(3, 5, 3);
  for (size_t i = 0; i < red.pixels.size(); i += 3) red.pixels[i] = 255;
  EXPECT_NEAR(phash_mean_grid(red)[7][9], 0.2126f * 255, 1e-3f);
}

// Neighbours closer than the dead zone set no bit, whichever way the noise of a copy tips them.
TEST(PHash, DeadZoneKeepsNearlyEqualCellsClear) {
  for (float step : {0.f, 0.4f, 1.f, 1.5f, 1.6f, 3.f}) {
    PHashMeanGrid falling{};
    for (auto& row : falling)
      for (int c = 0; c < kPHashGrid; ++c) row[size_t(c)] = 100.f - step * float(c);
    EXPECT_EQ(phash_text(phash_of_grid(falling)), step > kPHashDeadZone ? kFalling : std::string(128, '0')) << step;
  }
}

// The dead zone follows the grid's own spread of differences: 1.25 × their median, between 1.5 and
// 5 levels. A plain gradient, whose differences are all alike, stays clear of its zone; a contrasty
// picture's zone stops at 5 levels, a faint one's goes down to 1.5.
TEST(PHash, DeadZoneFollowsTheGridsSpread) {
  struct Case {
    float across, down;  // step to the right and downward, in grey levels
    float zone;
    std::string hash;
  } cases[] = {
      {0, 0, 1.5f, std::string(128, '0')},
      {3, 0, 1.875f, kFalling},                   // median of 256 threes and 256 zeros: 1.5
      {2, 2, 2.5f, std::string(128, '0')},        // every difference 2: the zone lies above them
      {4.5f, 4.5f, 5.f, std::string(128, '0')},   // capped, still above
      {10, 10, 5.f, std::string(128, 'f')},       // capped, far below
      {10, -10, 5.f, kFalling},                   // rising downward: no downward bits
  };
  for (const auto& c : cases) {
    PHashMeanGrid g{};
    for (int r = 0; r < kPHashGrid; ++r)
      for (int col = 0; col < kPHashGrid; ++col) g[size_t(r)][size_t(col)] = 128.f - c.across * float(col) - c.down * float(r);
    EXPECT_FLOAT_EQ(phash_dead_zone(g), c.zone) << c.across << " " << c.down;
    EXPECT_EQ(phash_text(phash_of_grid(g)), c.hash) << c.across << " " << c.down;
  }
}

TEST(PHash, DistanceTable) {
  const PHash zero = *phash_from_text(std::string(128, '0'));
  std::string one_digit(128, '0');
  one_digit[77] = 'f';
  struct Case {
    std::string a, b;
    uint32_t distance;
  } cases[] = {
      {std::string(128, '0'), std::string(128, '0'), 0},
      {std::string(128, '0'), one_digit, 4},
      {std::string(128, '0'), std::string(128, 'f'), 512},
      {kFalling, std::string(128, 'F'), 256},
      {std::string(127, '0') + "1", std::string(127, '0') + "8", 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(phash_distance(*phash_from_text(c.a), *phash_from_text(c.b)), c.distance) << c.a << " " << c.b;
  for (const char* bad : {"", "g", "-"})
    EXPECT_FALSE(phash_from_text(std::string(127, '0') + bad)) << bad;
  EXPECT_FALSE(phash_from_text(std::string(129, '0')));
  EXPECT_EQ(phash_distance(zero, zero), 0u);
}

TEST(PHash, PicturesTheToolsDraw) {
  if (!test::have_tool("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  test::TempDir dir;
  struct Case {
    std::string name, draw, hash;
  } cases[] = {
      {"uniform.jpg", "-size 640x480 xc:'#3a7bd5'", std::string(128, '0')},
      {"uniform.png", "-size 33x70 xc:gray40", std::string(128, '0')},
      // White on the left falling to black on the right, equal down every column.
      {"falling.png", "-size 17x17 gradient:white-black -rotate -90", kFalling},
      {"falling-large.png", "-size 900x1400 gradient:white-black -rotate -90", kFalling},
  };
  for (const auto& c : cases) {
    const auto path = dir / c.name;
    ASSERT_TRUE(test::run("convert " + c.draw + " " + quoted(path))) << c.name;
    EXPECT_EQ(phash_text(compute_phash(path)), c.hash) << c.name;
  }
}

// Resized and re-encoded copies of a photo, and of a smooth picture whose neighbouring cells differ by a
// grey level or two, stay within the layer's radius; another picture stays far.
TEST(PHash, ResizedAndReencodedCopiesStayWithinTheRadius) {
  if (!test::have_tool("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  test::TempDir dir;
  struct Case {
    std::string name, draw;
  } originals[] = {{"photo.jpg", "-size 1200x900 -seed 11 plasma:fractal -quality 92"},
                   {"smooth.jpg", "-size 1000x750 -seed 4 plasma:fractal -blur 0x6 -quality 90"}};
  std::vector<PHash> hashes;
  for (const auto& o : originals) {
    const auto original = dir / o.name;
    ASSERT_TRUE(test::run("convert " + o.draw + " " + quoted(original))) << o.name;
    const PHash h = compute_phash(original);
    hashes.push_back(h);
    for (const char* copy : {"-resize 37% -quality 55", "-resize 61% -quality 70", "-resize 88%"}) {
      const auto path = dir / ("copy" + std::string(copy).substr(8, 3) + (std::string(copy).size() > 12 ? ".jpg" : ".png"));
      ASSERT_TRUE(test::run("convert " + quoted(original) + " " + copy + " " + quoted(path))) << copy;
      EXPECT_LE(phash_distance(h, compute_phash(path)), kPhotoRadius) << o.name << " " << copy;
    }
  }
  EXPECT_GT(phash_distance(hashes[0], hashes[1]), 5 * kPhotoRadius);
}

// JPEG and HEIF pictures are hashed from their luma and chroma planes: the grid is the BT.709 grey of
// the picture decoded to RGB, whatever the chroma sampling and the colour matrix.
TEST(PHash, PlanesGiveTheGreyOfTheDecodedPicture) {
  if (!test::have_tool("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  test::TempDir dir;
  const std::string colourful = "-size 640x400 -seed 3 plasma:red-blue";
  struct Case {
    std::string name, make;
  } cases[] = {
      {"420.jpg", "convert " + colourful + " -quality 95 "},
      {"444.jpg", "convert " + colourful + " -sampling-factor 1x1 -quality 95 "},
      {"progressive.jpg", "convert " + colourful + " -interlace JPEG -quality 95 "},
      {"grey.jpg", "convert " + colourful + " -colorspace Gray -quality 95 "},
      {"odd.jpg", "convert -size 333x207 -seed 5 plasma:fractal -quality 95 "},
      // Large enough to be read at an eighth, from the blocks' DC values.
      {"large.jpg", "convert -size 1100x1090 -seed 6 plasma:red-blue -quality 90 "},
  };
  std::vector<std::pair<std::string, std::string>> made;
  for (const auto& c : cases) made.push_back({c.name, c.make + quoted(dir / c.name)});
  if (test::have_tool("heif-enc"))
    made.push_back({"p.heic", "convert " + colourful + " -depth 8 " + quoted(dir / "p.png") + " && heif-enc -q 90 -o " +
                                  quoted(dir / "p.heic") + " " + quoted(dir / "p.png")});
  for (const auto& [name, command] : made) {
    const auto path = dir / name;
    ASSERT_TRUE(test::run(command)) << name;
    const auto rgb = decode_image_file(path, image_format_from_extension(path.native()));
    ASSERT_TRUE(rgb) << name;
    const std::string bytes = test::read_file(path);
    const auto planes = decode_planar(image_format_from_extension(path.native()),
                                      reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), {68, 68});
    ASSERT_TRUE(planes) << name;
    EXPECT_EQ(planes->planes.size(), name == "grey.jpg" ? 1u : 3u) << name;
    const PHashMeanGrid expected = phash_mean_grid(*rgb), planar = phash_file_grid(path);
    float largest = 0, spread = 0;
    for (int r = 0; r < kPHashGrid; ++r)
      for (int c = 0; c < kPHashGrid; ++c) {
        largest = std::max(largest, std::abs(expected[r][c] - planar[r][c]));
        spread = std::max(spread, std::abs(expected[r][c] - expected[0][0]));
      }
    EXPECT_LT(largest, 0.5f) << name;
    EXPECT_GT(spread, 20.0f) << name << ": a picture with contrast";
    EXPECT_LE(phash_distance(phash_of_grid(expected), phash_of_grid(planar)), 2u) << name;
  }
}

// A picture hashed before is answered from its application's memos while it is unchanged; rewritten,
// it is hashed again. Another application's memos (fresh state) know nothing of it.
TEST(PHash, RewrittenPictureIsHashedAgain) {
  if (!test::have_tool("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  test::TempDir dir;
  const auto path = dir / "p.png";
  HashedPhoto row;
  row.file_path = path.string();
  LayerIssues issues;
  LikenessMemos memos, other;
  ASSERT_TRUE(test::run("convert -size 300x200 gradient:white-black " + quoted(path)));
  const auto first = hash_photo_row(row, issues, {}, &memos);
  ASSERT_TRUE(first);
  // A planted entry shows which answers come from the memo.
  PHash planted = first->hash;
  for (auto& w : planted.words) w = ~w;
  memos.of<PHash>().put(row.file_path, *disk_stamp(row.file_path), planted);
  EXPECT_EQ(hash_photo_row(row, issues, {}, &memos)->hash, planted);
  EXPECT_EQ(hash_photo_row(row, issues, {}, &other)->hash, first->hash);
  EXPECT_EQ(hash_photo_row(row, issues)->hash, first->hash);
  ASSERT_TRUE(test::run("convert -size 300x200 gradient:white-black -rotate 90 " + quoted(path)));
  const auto second = hash_photo_row(row, issues, {}, &memos);
  ASSERT_TRUE(second);
  EXPECT_NE(second->hash, first->hash);
  EXPECT_NE(second->hash, planted);
  EXPECT_EQ(second->hash, compute_phash(path));
  EXPECT_EQ(issues.count(), 0u);
}

// A picture whose decode runs past its budget's time is skipped and counted; one stopped by the flag
// is skipped without a note; within its time it is hashed. The clock is a counter: each question
// moves it a second.
TEST(PHash, PictureOverItsTimeBudgetIsSkippedAndCounted) {
  test::TempDir dir;
  Image img(1600, 1200, 3);
  std::mt19937 rng(3);
  for (auto& v : img.pixels) v = uint8_t(rng() % 64 + 96);
  const auto path = dir / "big.jpg";
  test::write_file(path, *encode_jpeg(img, 90));
  HashedPhoto row;
  row.file_path = path.string();
  std::chrono::steady_clock::time_point now{};
  std::atomic<bool> stop{false};
  PictureBudget budget;
  budget.clock = [&] { return now += std::chrono::seconds(1); };
  budget.stop = &stop;

  budget.time = std::chrono::seconds(3);
  LayerIssues issues;
  EXPECT_FALSE(hash_photo_row(row, issues, budget));
  ASSERT_EQ(issues.count(), 1u);
  EXPECT_NE(issues.summary().find("[dedup] picture over budget: " + path.string()), std::string::npos) << issues.summary();

  stop = true;
  budget.time = std::chrono::hours(1);
  EXPECT_FALSE(hash_photo_row(row, issues, budget));
  EXPECT_EQ(issues.count(), 1u) << "a stopped picture is not a failure";

  stop = false;
  const auto hashed = hash_photo_row(row, issues, budget);
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->hash, compute_phash(path));
  EXPECT_EQ(issues.count(), 1u);
}

TEST(PHash, FailuresCarryTheReason) {
  test::TempDir dir;
  test::write_file(dir / "png-inside.jpg", std::string("\x89PNG\r\n\x1A\n", 8) + std::string(200, 'x'));
  test::write_file(dir / "notes.txt", "hello");
  struct Case {
    std::string name, reason;
  } cases[] = {{"png-inside.jpg", "decoded as JPEG"}, {"notes.txt", "no supported picture format"},
               {"missing.png", "Cannot read the file: No such file or directory"}};
  for (const auto& c : cases) {
    try {
      compute_phash(dir / c.name);
      ADD_FAILURE() << c.name << " hashed";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

TEST(BkTree, SameHashSharesANodeAndEmptyTreeFindsNothing) {
  BkTree tree;
  std::mt19937_64 rng(7);
  const PHash h = random_hash(rng);
  EXPECT_TRUE(tree.search(h, 5).empty());
  tree.insert(h, 11);
  tree.insert(random_hash(rng), 12);
  tree.insert(h, 13);
  const auto hits = tree.search(h, 0);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(std::vector<int64_t>(hits[0].file_ids.begin(), hits[0].file_ids.end()), (std::vector<int64_t>{11, 13}));
  EXPECT_EQ(tree.node_count(), 2u);
}

// 2,000 hashes in families of near copies: the tree, the multi-index search and a plain scan find the
// same neighbours at every radius, through the exact-block, one-bit and two-bit probes and the scan.
TEST(BkTree, SearchesEqualBruteForce) {
  std::mt19937_64 rng(42);
  std::vector<PHash> hashes;
  while (hashes.size() < 2000) {
    const PHash base = random_hash(rng);
    hashes.push_back(base);
    for (int k = 0, n = int(rng() % 6); k < n && hashes.size() < 2000; ++k)
      hashes.push_back(flip_bits(base, rng, int(rng() % 13)));
  }
  BkTree tree;
  for (size_t i = 0; i < hashes.size(); ++i) tree.insert(hashes[i], int64_t(i));
  const PHashIndex index(hashes);
  size_t pairs_found = 0;
  for (uint32_t radius : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 13u, 20u}) {
    for (size_t q = 0; q < hashes.size(); ++q) {
      std::vector<uint32_t> brute;
      for (size_t i = 0; i < hashes.size(); ++i)
        if (phash_distance(hashes[i], hashes[q]) <= radius) brute.push_back(uint32_t(i));
      std::vector<uint32_t> from_tree;
      for (const auto& hit : tree.search(hashes[q], radius))
        for (int64_t id : hit.file_ids) from_tree.push_back(uint32_t(id));
      std::sort(from_tree.begin(), from_tree.end());
      ASSERT_EQ(from_tree, brute) << "radius " << radius << " query " << q;
      ASSERT_EQ(index.search(hashes[q], radius), brute) << "radius " << radius << " query " << q;
      pairs_found += brute.size() - 1;
    }
  }
  EXPECT_GT(pairs_found, 5000u);  // the families make the radii matter
}

TEST(PhotoClusters, CompleteLinkageFirstFit) {
  std::mt19937_64 rng(3);
  const PHash a = random_hash(rng);
  auto with_bits = [&](std::initializer_list<int> bits) {
    PHash h = a;
    for (int k : bits) h.words[size_t(k / 64)] ^= uint64_t(1) << (63 - k % 64);
    return h;
  };
  struct Case {
    const char* name;
    std::vector<PHash> hashes;
    std::vector<std::vector<uint32_t>> clusters;
  } cases[] = {
      // A–B 3, B–C 3, A–C 6: A's neighbours are A and B; C is left alone later.
      {"chain", {a, with_bits({1, 2, 3}), with_bits({1, 2, 3, 4, 5, 6})}, {{0, 1}}},
      // A–B 4, A–C 4, B–C 8: {A, B} and {C}; C never groups in this run.
      {"star", {a, with_bits({1, 2, 3, 4}), with_bits({5, 6, 7, 8}), with_bits({5, 6, 7, 8, 9, 10})}, {{0, 1}}},
      {"apart", {a, with_bits({1, 2, 3, 4, 5, 6}), random_hash(rng)}, {}},
      {"equal", {a, a, with_bits({9}), random_hash(rng), a}, {{0, 1, 2, 4}}},
  };
  for (const auto& c : cases) EXPECT_EQ(cluster_photo_hashes(c.hashes, 5), c.clusters) << c.name;
}

TEST(PhotoClusters, TreeAndIndexGiveTheSameGroups) {
  std::mt19937_64 rng(9);
  std::vector<PHash> hashes;
  for (int f = 0; f < 300; ++f) {
    const PHash base = random_hash(rng);
    for (int k = 0, n = 1 + int(rng() % 4); k < n; ++k) hashes.push_back(flip_bits(base, rng, int(rng() % 7)));
  }
  std::shuffle(hashes.begin(), hashes.end(), rng);
  BkTree tree;
  for (size_t i = 0; i < hashes.size(); ++i) tree.insert(hashes[i], int64_t(i));
  const auto by_tree = cluster_photo_hashes(hashes, 5, [&](uint32_t p) {
    std::vector<uint32_t> out;
    for (const auto& hit : tree.search(hashes[p], 5))
      for (int64_t id : hit.file_ids) out.push_back(uint32_t(id));
    return out;
  });
  const auto by_index = cluster_photo_hashes(hashes, 5);
  EXPECT_EQ(by_tree, by_index);
  EXPECT_GT(by_index.size(), 100u);
}

}  // namespace
}  // namespace kolvanet
