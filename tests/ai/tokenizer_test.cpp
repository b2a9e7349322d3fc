// The WordPiece tokenizer (BERT's rules without lower-casing or accent stripping), the model's token
// sequence and the process-wide tokenizer slot.
#include "ai/tokenizer.h"

#include <gtest/gtest.h>

#include "ai/ai_engine.h"
#include "ai/text_encoder.h"
#include "test_util.h"

namespace kolvanet {
namespace {

const char* kVocab =
    "[PAD]\n[UNK]\n  Cat  \ncat\n##s\né\ncafé\nplay\n##ing\n!\n,\na\n##b\n##c\nun\n##able\n猫\n狗\n，\n。\n«\n";

std::string join(const std::vector<std::string>& tokens) {
  std::string out;
  for (const auto& t : tokens) out += (out.empty() ? "" : " ") + t;
  return out;
}

TEST(Tokenizer, Table) {
  const Tokenizer tok = Tokenizer::from_text(kVocab);
  const std::string a201 = "a" + std::string(200, 'b');
  const std::string a200 = "a" + std::string(199, 'b');
  std::string a200_tokens = "a";
  for (int i = 0; i < 199; ++i) a200_tokens += " ##b";
  struct Case {
    std::string text, tokens;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n ", ""},
      {"猫狗", "猫 狗"},                                   // every Chinese character is a token
      {"a猫b", "a 猫 [UNK]"},                              // … also inside a word
      {"\xF0\xA0\x80\x80" "a", "[UNK] a"},                 // U+20000, an extension-B character
      {"猫，狗。", "猫 ， 狗 。"},                         // CJK punctuation (category Po)
      {"a«b", "a « [UNK]"},                                // initial quote (category Pi)
      {"a$b", "a [UNK] [UNK]"},                            // ASCII symbols count as punctuation
      {"Cat cat Cats", "Cat cat Cat ##s"},                 // case is kept
      {"café é", "café é"},                                // accents are kept
      {"playing!", "play ##ing !"},
      {"abc unable", "a ##b ##c un ##able"},
      {"ad", "[UNK]"},                                     // a word that cannot be split is one [UNK]
      {a200, a200_tokens},                                 // 200 characters are split
      {a201, "[UNK]"},                                     // 201 are not
      {"Cat\x01s", "Cat ##s"},                             // control characters are removed
      {"Cat\xC2\x85s", "Cat ##s"},                         // … U+0085 too
      {"ca\xEF\xBF\xBDt", "cat"},                          // … and U+FFFD
      {"ca\xFFt", "cat"},                                  // a broken byte reads as U+FFFD
      {"Cat\xC2\xA0" "cat\xE3\x80\x80" "cat\xE2\x80\xA8" "cat", "Cat cat cat cat"},  // Unicode white space splits
      {"a\xE2\x80\x8B" "b", "[UNK]"},                      // U+200B is neither space nor removed
  };
  for (const auto& c : cases) EXPECT_EQ(join(tok.tokenize(c.text)), c.tokens) << c.text;
  EXPECT_EQ(tok.encode("Cat cats 狗 ?"), (std::vector<uint32_t>{2, 3, 4, 17, 1}));
}

TEST(Tokenizer, Vocabulary) {
  // Lines are trimmed; an empty line ends the vocabulary.
  const Tokenizer tok = Tokenizer::from_text("[UNK]\r\n\tcat \n\nfish\n");
  EXPECT_EQ(tok.vocabulary_size(), 2u);
  EXPECT_EQ(tok.encode("cat fish"), (std::vector<uint32_t>{1, 0}));
  try {
    Tokenizer::from_text("cat\nfish\n");
    ADD_FAILURE() << "a vocabulary without [UNK] was taken";
  } catch (const AiError& e) {
    EXPECT_STREQ(e.what(), "vocabulary has no [UNK] token");
  }
}

TEST(Tokenizer, SequencesOf52) {
  auto ids = [](size_t n) {
    std::vector<uint32_t> v;
    for (size_t i = 0; i < n; ++i) v.push_back(uint32_t(1000 + i));
    return v;
  };
  const TokenSequence empty = token_sequence({});
  EXPECT_EQ(empty[0], 101);
  EXPECT_EQ(empty[1], 102);
  for (size_t i = 2; i < 52; ++i) EXPECT_EQ(empty[i], 0);
  EXPECT_EQ(attention_mask(empty)[1], 1);
  EXPECT_EQ(attention_mask(empty)[2], 0);
  for (size_t n : {50u, 51u, 58u}) {
    const TokenSequence seq = token_sequence(ids(n));
    EXPECT_EQ(seq[0], 101);
    for (size_t i = 1; i < 51; ++i) EXPECT_EQ(seq[i], int64_t(1000 + i - 1)) << n;
    EXPECT_EQ(seq[51], 102) << n;  // exactly 52: neither padded nor cut; longer: cut, 102 last
    for (auto m : attention_mask(seq)) EXPECT_EQ(m, 1);
  }
  // 60 Chinese characters in the first caption template: 一, 张, the first 48, then 102.
  const Tokenizer tok = Tokenizer::from_text("[UNK]\n一\n张\n的\n照\n片\n猫\n");
  std::string query;
  for (int i = 0; i < 60; ++i) query += "猫";
  const auto texts = query_texts(query);
  const TokenSequence first = token_sequence(tok.encode(texts[0]));
  EXPECT_EQ(std::vector<int64_t>(first.begin(), first.begin() + 3), (std::vector<int64_t>{101, 1, 2}));
  for (size_t i = 3; i < 51; ++i) EXPECT_EQ(first[i], 6);
  EXPECT_EQ(first[51], 102);
  const TokenSequence plain = token_sequence(tok.encode(texts[3]));
  for (size_t i = 1; i < 51; ++i) EXPECT_EQ(plain[i], 6);
  EXPECT_EQ(plain[51], 102);
  EXPECT_EQ(query_texts(""), (std::array<std::string, 4>{"一张的照片", "的照片", "这是", ""}));
}

TEST(Tokenizer, SlotIsFilledOnce) {
  test::TempDir dir;
  TokenizerSlot slot;
  auto load_error = [&](const std::filesystem::path& p) {
    try {
      slot.load(p);
    } catch (const AiError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  try {
    slot.encode("cat");
    ADD_FAILURE() << "an empty slot encoded";
  } catch (const AiError& e) {
    EXPECT_STREQ(e.what(), "分词器未加载");
  }
  EXPECT_EQ(load_error(dir / "missing.txt"), "No such file or directory");
  EXPECT_EQ(load_error(dir / "bad\xff.txt"), "vocab path is not valid UTF-8");
  test::write_file(dir / "v1.txt", "[UNK]\ncat\n");
  test::write_file(dir / "v2.txt", "[UNK]\ndog\ncat\n");
  EXPECT_EQ(load_error(dir / "v1.txt"), "");
  EXPECT_EQ(load_error(dir / "v2.txt"), "分词器已加载");
  EXPECT_EQ(slot.encode("cat"), (std::vector<uint32_t>{1}));  // the first tokenizer stays
}

}  // namespace
}  // namespace kolvanet
