/*
 * Feeds blocks made by TiffBuilder, and one put together by hand, through a MemorySource to the
 * TIFF reader. The tests cover the preview in IFD1, entries and directories that must be refused,
 * and the accessors of a Value built without a reader.
 */
#include "platform/tiff_reader.h"

#include <gtest/gtest.h>

#include "platform/tiff_builder.h"

namespace kolvanet {
namespace {

using test::Field;
using test::Raw;

TEST(TiffReader, Ifd1PreviewInBothByteOrders) {
  for (bool le : {true, false}) {
    Raw r{le};
    test::TiffBuilder b;
    b.le = le;
    b.ifd0 = {test::ascii(0x0110, "M")};
    // The block is 68 bytes long, so offset 0x100 lies outside it: the preview's place is reported
    // as stored, not checked against the block.
    b.ifd1 = {{0x0103, 3, 1, r.u16s({6})}, {0x0201, 4, 1, r.u32s({0x100})}, {0x0202, 4, 1, r.u32s({1234})}};
    std::string block = b.build();
    MemorySource src(block);
    auto p = tiff::ifd1_preview(src);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->compression, 6);
    EXPECT_EQ(p->offset, 0x100u);
    EXPECT_EQ(p->length, 1234u);
    auto ifd1 = tiff::read_ifd1(src);
    ASSERT_TRUE(ifd1);
    EXPECT_EQ(ifd1->entries.size(), 3u);
  }
}

TEST(TiffReader, NoIfd1OrNoPreview) {
  test::TiffBuilder b;
  b.ifd0 = {test::ascii(0x0110, "M")};
  std::string block = b.build();
  MemorySource src(block);
  EXPECT_FALSE(tiff::read_ifd1(src));
  b.ifd1 = {{0x0201, 4, 1, Raw{true}.u32s({8})}};  // offset without length
  std::string block2 = b.build();
  MemorySource src2(block2);
  EXPECT_TRUE(tiff::read_ifd1(src2));
  EXPECT_FALSE(tiff::ifd1_preview(src2));
}

TEST(TiffReader, EntriesThatCannotBeReadAreLeftOut) {
  Raw r{true};
  test::TiffBuilder b;
  b.ifd0 = {
      {0x0110, 99, 1, "abcd"},               // unknown type
      {0x0111, 4, 2, r.u32s({0xFFFFFF00})},  // 8 bytes of LONG, so the field is an offset: outside the block
      {0x0112, 7, 0x40000000, r.u32s({8})},  // a value far above the size cap
      {0x0113, 3, 1, r.u16s({5})},
  };
  std::string block = b.build();
  MemorySource src(block);
  tiff::Reader reader(src);
  auto dir = reader.read_directory(reader.first_ifd());
  ASSERT_TRUE(dir);
  // The three bad entries are skipped one at a time; the good one after them is still read.
  ASSERT_EQ(dir->entries.size(), 1u);
  EXPECT_EQ(dir->entries[0].tag, 0x0113);
  EXPECT_EQ(dir->entries[0].value.uint_at(0), 5u);
}

TEST(TiffReader, EntryCountIsCappedAndOffsetsChecked) {
  Raw r{false};
  std::string block = std::string("MM\0*", 4) + r.put(8, 4) + r.put(2000, 2);
  // Each entry is a valid inline SHORT with its own tag, so the cap alone can lower the count.
  for (int i = 0; i < 2000; ++i) block += r.put(0x1000 + i, 2) + r.put(3, 2) + r.put(1, 4) + r.put(0, 4);
  block += r.put(0, 4);
  MemorySource src(block);
  tiff::Reader reader(src);
  auto dir = reader.read_directory(8);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->entries.size(), tiff::kMaxEntriesPerIfd);
  EXPECT_FALSE(reader.read_directory(0xFFFFFFFF));
  // One byte is left there, too few for the 2-byte entry count.
  EXPECT_FALSE(reader.read_directory(static_cast<uint32_t>(block.size() - 1)));
}

TEST(TiffReader, ValueAccessorsCheckTypes) {
  tiff::Value v{tiff::kSShort, 1, true, Raw{true}.u16s({0xFFFE})};
  EXPECT_EQ(v.sint_at(0), -2);
  EXPECT_FALSE(v.uint_at(0));
  EXPECT_FALSE(v.sint_at(1));
  // Exponent 0x400 means 2 to the power 1 and the fraction is 0.25, so the value is 1.25 × 2 =
  // 2.5.
  tiff::Value d{tiff::kDouble, 1, false, Raw{false}.put(0x4004000000000000ull, 8)};
  EXPECT_EQ(d.real_at(0), 2.5);
  // A NUL ends a string: the empty one in the middle counts, but nothing follows the last NUL.
  tiff::Value a{tiff::kAscii, 5, true, std::string("a\0\0b\0", 5)};
  auto s = a.ascii_strings();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], "a");
  EXPECT_EQ(s[1], "");
  EXPECT_EQ(s[2], "b");
}

}  // namespace
}  // namespace kolvanet
