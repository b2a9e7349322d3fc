#include "ai/onnx_session.h"

#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "ai/ai_engine.h"

namespace kolvanet {
namespace {

struct SessionTexts {
  const char* create;    // the options cannot be made
  const char* optimise;  // the optimisation level is refused
  std::string load;      // the model is refused (prefix before the runtime's text)
};

std::shared_ptr<EncoderSession> open_session(const std::filesystem::path& model, const SessionTexts& texts) {
  std::optional<onnx::SessionOptions> options;
  try {
    options.emplace();
  } catch (const onnx::Error& e) {
    throw AiError(texts.create + std::string(e.what()));
  }
  try {
    options->set_graph_optimization_level(onnx::kOptimizeAll);
  } catch (const onnx::Error& e) {
    throw AiError(texts.optimise + std::string(e.what()));
  }
  try {
    options->set_intra_op_threads(onnx::encoder_thread_count());
    options->set_inter_op_threads(1);
  } catch (const onnx::Error& e) {
    throw AiError(texts.create + std::string(e.what()));
  }
  try {
    return std::make_shared<EncoderSession>(onnx::Session(model, *options));
  } catch (const onnx::Error& e) {
    throw ModelFileError(texts.load + e.what(), model);
  }
}

}  // namespace

EncoderSessions open_encoder_sessions(const std::filesystem::path& models_dir) {
  const auto vision = models_dir / kVisionModelFile;
  const auto text = models_dir / kTextModelFile;
  std::error_code ec;
  if (!std::filesystem::exists(vision, ec) || !std::filesystem::exists(text, ec))
    throw AiError("AI 模型文件未找到: " + models_dir.string());
  // Both are made at once (making one is mostly a single thread optimising its graph); when both
  // fail, the image model's failure is the one thrown, as when they were made in turn.
  std::shared_ptr<EncoderSession> text_session;
  std::exception_ptr text_failure;
  std::thread text_thread([&] {
    try {
      text_session = open_session(text, {"创建文本编码器失败: ", "设置优化级别失败: ", "加载文本模型失败: "});
    } catch (...) {
      text_failure = std::current_exception();
    }
  });
  EncoderSessions sessions;
  try {
    sessions.image.push_back(open_image_session(vision));
  } catch (...) {
    text_thread.join();
    throw;
  }
  text_thread.join();
  if (text_failure) std::rethrow_exception(text_failure);
  sessions.text = std::move(text_session);
  return sessions;
}

std::shared_ptr<EncoderSession> open_image_session(const std::filesystem::path& model) {
  return open_session(model, {"创建图像编码器失败: ", "设置优化级别失败: ", "加载图像模型失败#0: "});
}

}  // namespace kolvanet
