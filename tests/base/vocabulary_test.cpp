/*
 * Pins the exact texts used for source types, file classes and source names: each listed enum
 * value must survive being written and parsed back, and the phone check must accept what the phone
 * name builder makes.
 */
#include "base/vocabulary.h"

#include <gtest/gtest.h>

namespace kolvanet {
namespace {

TEST(Vocabulary, WireNamesReadBack) {
  for (auto t : {SourceType::Local, SourceType::Usb, SourceType::Phone, SourceType::Cloud})
    EXPECT_EQ(parse_source_type(wire_name(t)), t);
  for (auto c : {FileClass::Image, FileClass::Video, FileClass::Document, FileClass::Audio, FileClass::Software,
                 FileClass::Other})
    EXPECT_EQ(parse_file_class(wire_name(c)), c);
  // Stored texts are compared exactly.
  EXPECT_EQ(parse_source_type("Local"), std::nullopt);
  EXPECT_EQ(parse_source_type(""), std::nullopt);
  EXPECT_EQ(parse_file_class("Image"), std::nullopt);
}

TEST(Vocabulary, PhoneSourceNames) {
  EXPECT_EQ(phone_source_name("Pixel 7"), "手机-Pixel 7");
  struct Case {
    const char* source;
    bool phone;
  } cases[] = {{"手机-Pixel 7", true}, {"手机-", true}, {"手机", false}, {"E盘", false}, {"百度网盘", false},
               {" 手机-Pixel 7", false}};
  // The prefix counts with its hyphen and from the first byte: "手机-" with nothing after it passes,
  // "手机" alone or a leading space does not.
  for (const auto& c : cases) EXPECT_EQ(is_phone_source_name(c.source), c.phone) << c.source;
  EXPECT_EQ(drive_source_name('E'), "E盘");
}

}  // namespace
}  // namespace kolvanet
