// kolvanet-dev embed-image --models DIR FILE / embed-text --models DIR TEXT: loads the encoders from a
// models folder (cn_clip_vision.onnx, cn_clip_text.onnx and, for texts, vocab.txt) through ONNX
// Runtime and prints the embedding's 512 values, one a line, exactly (9 significant digits).
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "ai/ai_engine.h"
#include "ai/image_encoder.h"
#include "ai/text_encoder.h"
#include "ai/tokenizer.h"
#include "dev_tools.h"

using namespace kolvanet;

int run_embed_tool(const std::vector<std::string>& args) {
  if (args.size() != 4 || args[1] != "--models") {
    std::cerr << "usage: kolvanet-dev " << args[0] << " --models DIR " << (args[0] == "embed-image" ? "FILE" : "TEXT")
              << "\n";
    return 2;
  }
  const std::filesystem::path models = args[2];
  try {
    auto engine = std::make_shared<AiEngine>(models.string());
    engine->set_encoder_sessions(open_encoder_sessions(models));
    std::vector<float> embedding;
    if (args[0] == "embed-image") {
      auto picture = decode_picture_for_encoder(args[3]);
      if (!picture) {
        std::cerr << "cannot decode " << args[3] << "\n";
        return 1;
      }
      embedding = embed_image(*engine, *picture);
    } else {
      if (std::filesystem::exists(models / kVocabularyFile)) engine->tokenizer().load(models / kVocabularyFile);
      embedding = engine->embed_text_query(args[3]);
    }
    for (float v : embedding) std::printf("%.9g\n", double(v));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
