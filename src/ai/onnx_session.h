#pragma once
// The encoder sessions of the AI engine: each runtime session with the lock that serialises its runs,
// and the creation of both from the models folder with the texts the engine load reports.
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "ai/embedding.h"
#include "ai/onnx_runtime.h"

namespace kolvanet {

inline constexpr const char* kVisionModelFile = "cn_clip_vision.onnx";
inline constexpr const char* kTextModelFile = "cn_clip_text.onnx";
inline constexpr const char* kVocabularyFile = "vocab.txt";

// The runtime refused a model file (its text as AiError's), naming the file.
class ModelFileError : public AiError {
 public:
  ModelFileError(const std::string& what, std::filesystem::path file) : AiError(what), file_(std::move(file)) {}
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

struct EncoderSession {
  explicit EncoderSession(onnx::Session s) : session(std::move(s)) {}
  std::mutex lock;  // held for the whole of one run
  onnx::Session session;
};

struct EncoderSessions {
  std::vector<std::shared_ptr<EncoderSession>> image;  // one session; the image encoder uses the first
  std::shared_ptr<EncoderSession> text;
};

// Creates the image session and the text session side by side from the models folder, each with every
// graph optimisation, onnx::encoder_thread_count() intra-op threads and one inter-op thread. Throws AiError:
// "AI 模型文件未找到: {folder}" when either file is missing; "创建图像编码器失败: {}",
// "设置优化级别失败: {}", "加载图像模型失败#0: {}" for the image model, and "创建文本编码器失败: {}",
// "设置优化级别失败: {}", "加载文本模型失败: {}" for the text model, each with the runtime's text; the
// texts of a refused model file come as ModelFileError.
EncoderSessions open_encoder_sessions(const std::filesystem::path& models_dir);
// One image session from a model file, with the same options and the image model's texts.
std::shared_ptr<EncoderSession> open_image_session(const std::filesystem::path& model);

}  // namespace kolvanet
