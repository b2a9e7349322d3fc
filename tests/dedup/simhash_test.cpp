#include "dedup/simhash.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/siphash.h"
#include "media_fixtures.h"

namespace kolvanet {
namespace {

std::string hex(std::string_view s) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {k[c >> 4], k[c & 15]};
  return out;
}

// Python's hash of bytes under PYTHONHASHSEED=0 is SipHash-1-3 with a zero key (CPython 3.11+): an
// oracle written by others. The texts are split with str.split(), which agrees with White_Space for
// the characters used here.
const char* kPython = "/usr/bin/python3";

bool have_python_siphash() {
  return std::filesystem::exists(kPython) &&
         test::output_of(std::string(kPython) + " -c 'import sys; print(sys.hash_info.algorithm)'") == "siphash13";
}

std::vector<std::string> python_lines(const std::string& program, const std::vector<std::string>& args) {
  std::string cmd = "PYTHONHASHSEED=0 " + std::string(kPython) + " -c '" + program + "'";
  for (const auto& a : args) cmd += " '" + hex(a) + "'";
  std::istringstream in(test::output_of(cmd));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(SipHashText, AgreesWithPython) {
  if (!have_python_siphash()) GTEST_SKIP() << "no python3 hashing with SipHash-1-3";
  std::vector<std::string> texts;
  for (size_t n = 0; n <= 17; ++n) texts.push_back(std::string("abcdefghijklmnopq").substr(0, n));
  texts.push_back("文档");
  const auto lines = python_lines(
      "import sys\nfor a in sys.argv[1:]: print(hash(bytes.fromhex(a) + b\"\\xff\") & 0xffffffffffffffff)", texts);
  ASSERT_EQ(lines.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    uint64_t got = siphash13_text(texts[i]);
    if (got == ~uint64_t(0)) got -= 1;  // Python turns a hash of −1 into −2
    EXPECT_EQ(std::to_string(got), lines[i]) << texts[i];
    const std::string message = texts[i] + '\xff';
    EXPECT_EQ(siphash13_text(texts[i]), siphash13(message.data(), message.size()));
  }
}

TEST(SimHash, AgreesWithPythonOverTheSameTokens) {
  if (!have_python_siphash()) GTEST_SKIP() << "no python3 hashing with SipHash-1-3";
  std::string repeated;
  for (int i = 0; i < 200; ++i) repeated += "same ";
  const std::vector<std::string> texts = {
      "hello world", "Hello,  world!\tagain\n and again", "中文句子没有空格 另一句", "a\u3000b\u00a0c\u2028d\u205fe",
      repeated, "one two three four five six seven eight nine ten"};
  const auto lines = python_lines(
      "import sys\n"
      "for a in sys.argv[1:]:\n"
      "  c = [0] * 64\n"
      "  for t in bytes.fromhex(a).decode().split():\n"
      "    h = hash(t.encode() + b\"\\xff\") & 0xffffffffffffffff\n"
      "    for i in range(64): c[i] += 1 if h >> i & 1 else -1\n"
      "  print(\"%016x\" % sum(1 << i for i in range(64) if c[i] > 0))",
      texts);
  ASSERT_EQ(lines.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(simhash64(texts[i]), lines[i]) << texts[i];
}

TEST(SimHash, EdgeCases) {
  EXPECT_EQ(simhash64(""), "0000000000000000");
  EXPECT_EQ(simhash64(" \t\n\u3000 "), "0000000000000000");
  // 200 copies of one token vote 200 for every bit of that token's hash.
  std::string repeated;
  for (int i = 0; i < 200; ++i) repeated += "tok\n";
  EXPECT_EQ(simhash64_value(repeated), siphash13_text("tok"));
  // Letter case and punctuation are part of a token; spacing is not.
  EXPECT_NE(simhash64("Word"), simhash64("word"));
  EXPECT_EQ(simhash64("a  b\n"), simhash64("a b"));
  EXPECT_EQ(simhash_distance(0x0F, 0xF0), 8);
  EXPECT_EQ(simhash_hex(0x00ab), "00000000000000ab");
}

}  // namespace
}  // namespace kolvanet
