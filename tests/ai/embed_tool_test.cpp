// kolvanet-dev embed-image / embed-text: the program's printed values are the in-process embedding.
#include <gtest/gtest.h>

#include <sstream>

#include "ai/image_encoder.h"
#include "ai/text_encoder.h"
#include "encoder_models.h"
#include "media_fixtures.h"
#include "platform/image_codec.h"

namespace kolvanet {
namespace {

// Runs the command-line tool in a child shell, reads the numbers it prints and compares them for
// exact equality with what the library computes in this process from the same models and input.
// Standard error is folded into the captured text, and parsing stops at the first token that is
// not a number, so an error message gives a short or empty vector and the comparison fails.
std::vector<float> values_of(const std::string& text) {
  std::vector<float> out;
  std::istringstream in(text);
  for (float v; in >> v;) out.push_back(v);
  return out;
}

// Runs kolvanet-dev with `args` (and any commands after them); standard output and error together.
std::string dev(const std::string& args) { return test::output_of("{ '" KOLVANET_DEV_PROGRAM "' " + args + "; } 2>&1"); }

TEST(EmbedTool, PrintsTheEmbeddings) {
  test::TempDir dir;
  Image picture(320, 200, 3);
  for (size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = uint8_t(i * 31 % 251);
  test::write_file(dir / "p.jpg", *encode_jpeg(picture, 90));
  auto engine = test::engine_with();
  const auto image = values_of(dev("embed-image --models " + test::quoted(test::test_models()) + " " +
                                   test::quoted(dir / "p.jpg")));
  // Exact equality needs every float printed with enough digits to read back unchanged.
  EXPECT_EQ(image, embed_image(*engine, *decode_picture_for_encoder(dir / "p.jpg")));

  TokenizerSlot slot;
  slot.load(test::test_models() / "vocab.txt");
  const auto text = values_of(dev("embed-text --models " + test::quoted(test::test_models()) + " 'Cat 猫'"));
  EXPECT_EQ(text, embed_text_query(*engine, slot, "Cat 猫"));
}

TEST(EmbedTool, TextWithoutVocabularyFails) {
  test::TempDir dir;
  // Links both models but no vocab.txt, so the tokenizer is what stops the command.
  for (const char* f : {kVisionModelFile, kTextModelFile}) std::filesystem::create_symlink(test::test_models() / f, dir / f);
  EXPECT_EQ(dev("embed-text --models " + test::quoted(dir.path()) + " cat; echo \"rc=$?\""), "分词器未加载\nrc=1");
}

}  // namespace
}  // namespace kolvanet
