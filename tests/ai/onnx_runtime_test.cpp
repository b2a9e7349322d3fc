// Our binding against the real libonnxruntime.so.1: the library found beside the program, model
// introspection through the function table, and the runtime's own texts in our errors.
#include "ai/onnx_runtime.h"

#include <gtest/gtest.h>

#include "encoder_models.h"

namespace kolvanet::onnx {
namespace {

TEST(OnnxRuntime, LoadsTheFetchedLibrary) {
  std::string version = test::read_file(KOLVANET_SOURCE_DIR "/third_party/onnxruntime/VERSION");
  while (!version.empty() && (version.back() == '\n' || version.back() == ' ')) version.pop_back();
  // The loaded library itself reports this version, so picking up a different ONNX Runtime would
  // fail here.
  EXPECT_EQ(runtime_version(), version);
}

TEST(OnnxRuntime, DescribesModels) {
  SessionOptions options;
  Session vision(test::test_models() / "cn_clip_vision.onnx", options);
  EXPECT_EQ(vision.input_names(), (std::vector<std::string>{"pixels"}));
  // The order matters as well as the names, since input_info and output_info are addressed by
  // index.
  EXPECT_EQ(vision.output_names(), (std::vector<std::string>{"probe", "total"}));
  EXPECT_EQ(vision.input_info(0).type, ElementType::Float);
  EXPECT_EQ(vision.input_info(0).shape, (std::vector<int64_t>{1, 3, 224, 224}));
  EXPECT_EQ(vision.output_info(0).shape, (std::vector<int64_t>{1, 512}));
  Session text(test::test_models() / "text_int64.onnx", options);
  EXPECT_EQ(text.input_names(), (std::vector<std::string>{"input_ids", "attention_mask"}));
  EXPECT_EQ(text.input_info(1).type, ElementType::Int64);
  // This model's output is int64 too, so the type has to be read from the model and cannot be
  // assumed to be float.
  EXPECT_EQ(text.output_info(0).type, ElementType::Int64);
}

TEST(OnnxRuntime, ErrorsCarryTheRuntimeText) {
  // Only the binding's own Error is turned into text; another exception type fails the test.
  auto error_of = [](auto&& fn) {
    try {
      fn();
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  SessionOptions options;
  Session text(test::test_models() / "cn_clip_text.onnx", options);
  // The shape below needs 1 x 52 = 52 values. `ids` fits it exactly, while `too_few` holds 10 and
  // must be refused when the tensor is made.
  std::vector<int64_t> ids(52, 0), too_few(10, 0);
  static constexpr int64_t shape[] = {1, 52};
  Value a = Value::tensor(std::span<int64_t>(ids), shape);
  const char* names[] = {"input_ids", "bogus"};
  // The same tensor serves both inputs, which leaves the unknown name as the intended fault.
  const Value* inputs[] = {&a, &a};
  EXPECT_NE(error_of([&] { text.run(names, inputs); }).find("bogus"), std::string::npos);
  EXPECT_NE(error_of([&] { Value::tensor(std::span<int64_t>(too_few), shape); }), "no error");
  EXPECT_NE(error_of([&] { Session(test::test_models() / "missing.onnx", options); }).find("missing.onnx"),
            std::string::npos);
}

}  // namespace
}  // namespace kolvanet::onnx
