#pragma once
// Our own binding of the ONNX Runtime C interface. The library (libonnxruntime.so.1) is loaded with
// dlopen on first use, from beside the executable or from its library folder, and its function table
// is called by slot. Every runtime object has one owner here; every failed call becomes an
// onnx::Error carrying the runtime's own message.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// The runtime's opaque object types (only ever handled through pointers).
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;

namespace kolvanet::onnx {

// A failed runtime call (or a library that cannot be loaded): what() is the runtime's message.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Tensor element types, numbered as the runtime numbers them.
enum class ElementType : int {
  Undefined = 0, Float = 1, Uint8 = 2, Int8 = 3, Uint16 = 4, Int16 = 5, Int32 = 6, Int64 = 7, String = 8,
  Bool = 9, Float16 = 10, Double = 11, Uint32 = 12, Uint64 = 13,
};
// "float", "int64" …; "type N" for a number this binding does not name.
std::string element_type_name(ElementType type);

// Graph optimisation levels as the runtime numbers them.
inline constexpr int kOptimizeAll = 99;

// The library file name and the folders searched for it, in order: the executable's own folder and
// its library folder (../lib/kolvanet). The build copies the library beside the programs it makes.
inline constexpr const char* kLibraryName = "libonnxruntime.so.1";
std::vector<std::filesystem::path> library_search_dirs();

// Loads the library and the one process-wide environment (once; a failure is remembered and thrown
// again on every later call). Throws Error.
void ensure_runtime();
// The loaded library's version text ("1.24.3"); loads it first. Throws Error.
std::string runtime_version();

// Intra-op threads of an encoder session: the processors that the thumbnail pool leaves free (at
// least 1), so that inference and thumbnail work together never ask for more threads than cores.
int encoder_thread_count();

namespace detail {
struct Releaser {
  void operator()(OrtSessionOptions* p) const;
  void operator()(OrtSession* p) const;
  void operator()(OrtValue* p) const;
};
}  // namespace detail

class SessionOptions {
 public:
  SessionOptions();  // throws Error
  void set_graph_optimization_level(int level);
  void set_intra_op_threads(int threads);
  void set_inter_op_threads(int threads);
  OrtSessionOptions* get() const { return options_.get(); }

 private:
  std::unique_ptr<OrtSessionOptions, detail::Releaser> options_;
};

struct TensorInfo {
  ElementType type = ElementType::Undefined;
  std::vector<int64_t> shape;  // a dynamic dimension reads -1
};

// A runtime value. Tensors made here wrap memory that the caller owns and must keep alive (and
// unmoved) for as long as the value lives; outputs of a run own their memory.
class Value {
 public:
  Value() = default;
  static Value tensor(std::span<float> data, std::span<const int64_t> shape);
  static Value tensor(std::span<int64_t> data, std::span<const int64_t> shape);

  bool is_tensor() const;
  TensorInfo tensor_info() const;  // throws Error when it is not a tensor
  // The values of a float tensor, in order; throws Error naming the element type otherwise.
  std::span<const float> floats() const;
  OrtValue* get() const { return value_.get(); }
  explicit operator bool() const { return bool(value_); }

 private:
  friend class Session;
  explicit Value(OrtValue* v) : value_(v) {}
  std::unique_ptr<OrtValue, detail::Releaser> value_;
};

class Session {
 public:
  // Loads a model file. Throws Error (a missing file included) with the runtime's text.
  Session(const std::filesystem::path& model, const SessionOptions& options);

  const std::vector<std::string>& input_names() const { return input_names_; }
  const std::vector<std::string>& output_names() const { return output_names_; }
  TensorInfo input_info(size_t index) const;
  TensorInfo output_info(size_t index) const;

  // Runs with inputs bound by position (the model's first input first) and answers every output in
  // the model's order. Throws Error.
  std::vector<Value> run(std::span<const Value* const> inputs);
  // Runs with inputs bound by name. Throws Error.
  std::vector<Value> run(std::span<const char* const> names, std::span<const Value* const> inputs);

 private:
  std::unique_ptr<OrtSession, detail::Releaser> session_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
};

}  // namespace kolvanet::onnx
