// The function table of the runtime is an array of pointers; each call below casts its slot to the
// function's own type. Slot numbers and signatures are those of the runtime's C interface (stable
// since its first version, which is the version we ask for, so any 1.x library serves).
#include "ai/onnx_runtime.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "base/parallel.h"

// Only pointers to these types are passed around, so they stay incomplete; their separate names
// let the compiler tell one kind of handle from another.
struct OrtStatus;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;
struct OrtRunOptions;

namespace kolvanet::onnx {
namespace {

constexpr uint32_t kApiVersion = 1;

// Each value is an index into the function table: kRun = 9 means table[9]. The compiler cannot
// match a number with the signature used at its call, so a wrong pair would call some other
// function with the wrong arguments. Change the two together.
enum Slot : size_t {
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kCreateSession = 7,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetGraphOptimizationLevel = 23,
  kSetIntraOpNumThreads = 24,
  kSetInterOpNumThreads = 25,
  kSessionGetInputCount = 30,
  kSessionGetOutputCount = 31,
  kSessionGetInputTypeInfo = 33,
  kSessionGetOutputTypeInfo = 34,
  kSessionGetInputName = 36,
  kSessionGetOutputName = 37,
  kCreateTensorWithData = 49,
  kIsTensor = 50,
  kGetTensorMutableData = 51,
  kCastTypeInfoToTensorInfo = 55,
  kGetTensorElementType = 60,
  kGetDimensionsCount = 61,
  kGetDimensions = 62,
  kGetTensorShapeElementCount = 64,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kAllocatorFree = 76,
  kGetAllocatorWithDefaultOptions = 78,
  kReleaseStatus = 93,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseTypeInfo = 98,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
};

// Enum values of the C interface.
constexpr int kLoggingFatal = 4;           // the runtime prints nothing below this; failures come back as statuses
constexpr int kDeviceAllocator = 0;        // OrtDeviceAllocator
constexpr int kMemTypeDefault = 0;         // OrtMemTypeDefault

// Either `failure` holds a text, or the table, environment, memory description and allocator are
// all set. runtime() hands the struct out only in the second case, so the callers after it do not
// test these pointers.
struct Runtime {
  void* const* table = nullptr;
  OrtEnv* env = nullptr;
  OrtMemoryInfo* cpu_memory = nullptr;
  OrtAllocator* allocator = nullptr;
  std::string version;
  std::string failure;  // set when the runtime could not be loaded
};

// Neither the index nor the type is checked. `Fn` has to be the exact C signature of the function
// in that slot, and the table must already be set.
template <typename Fn>
Fn slot(const Runtime& rt, size_t index) {
  return reinterpret_cast<Fn>(rt.table[index]);
}

// Turns a status into an Error with the runtime's message (and releases the status).
void check(const Runtime& rt, OrtStatus* status) {
  if (!status) return;
  // The message belongs to the status, so it is copied into a string before the status is
  // released. A null or empty message is replaced by a fixed text.
  const char* message = slot<const char* (*)(const OrtStatus*)>(rt, kGetErrorMessage)(status);
  std::string text = message && *message ? message : "unknown ONNX Runtime error";
  slot<void (*)(OrtStatus*)>(rt, kReleaseStatus)(status);
  throw Error(text);
}

// The link names the program's real file, so the folder is right even when the program was started
// through a symbolic link. An unreadable link gives an empty path, which library_search_dirs takes
// as nowhere to search.
std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

// Works in stages: find and open the library, get its base, get the function table, then create
// the shared objects. A stage that fails writes its reason to `failure` and returns, and runtime()
// turns that into an Error.
Runtime load_runtime() {
  Runtime rt;
  void* handle = nullptr;
  std::string errors;
  for (const auto& dir : library_search_dirs()) {
    const auto file = dir / kLibraryName;
    // Missing files are passed over silently, so `errors` collects only the loader's messages for
    // libraries that are there but would not open. After such a failure the next folder is still
    // tried.
    if (!std::filesystem::exists(file)) continue;
    // Never closed: the runtime's threads and the environment live until the process ends.
    handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) break;
    if (const char* e = ::dlerror()) errors += std::string("; ") + e;
  }
  if (!handle) {
    std::string searched;
    for (const auto& dir : library_search_dirs()) searched += (searched.empty() ? "" : ", ") + dir.string();
    rt.failure = std::string("cannot load ") + kLibraryName + " (searched " + searched + ")" + errors;
    return rt;
  }
  // Mirrors the start of the C interface's base struct. The order of the two pointers is part of
  // that layout and must not change.
  struct ApiBase {
    const void* (*get_api)(uint32_t);
    const char* (*get_version_string)();
  };
  auto get_api_base = reinterpret_cast<const ApiBase* (*)()>(::dlsym(handle, "OrtGetApiBase"));
  // A missing symbol and a null answer both end as a null base and share the failure below.
  const ApiBase* base = get_api_base ? get_api_base() : nullptr;
  if (!base) {
    rt.failure = std::string(kLibraryName) + " has no OrtGetApiBase";
    return rt;
  }
  // Read before the table is requested, so that a refusal of the API version can name the
  // library's version.
  rt.version = base->get_version_string ? base->get_version_string() : "";
  // The API struct is a run of function pointers, which is why it can be read as an array. A
  // library that does not support the requested version answers null.
  rt.table = static_cast<void* const*>(base->get_api(kApiVersion));
  if (!rt.table) {
    rt.failure = std::string(kLibraryName) + " " + rt.version + " does not offer API version 1";
    return rt;
  }
  // The helpers take `rt` as an argument because this code runs while runtime()'s static is still
  // being initialised; calling runtime() from here would enter that initialisation again.
  try {
    check(rt, slot<OrtStatus* (*)(int, const char*, OrtEnv**)>(rt, kCreateEnv)(kLoggingFatal, "kolvanet", &rt.env));
    check(rt, slot<OrtStatus* (*)(int, int, OrtMemoryInfo**)>(rt, kCreateCpuMemoryInfo)(kDeviceAllocator, kMemTypeDefault,
                                                                                        &rt.cpu_memory));
    check(rt, slot<OrtStatus* (*)(OrtAllocator**)>(rt, kGetAllocatorWithDefaultOptions)(&rt.allocator));
  } catch (const Error& e) {
    rt.failure = e.what();
  }
  return rt;
}

// The process-wide runtime, loaded on first use and never destroyed (owners released during the
// process's exit still reach the table); throws the load's failure.
const Runtime& runtime() {
  // The static's initialisation runs once even when several threads arrive together. A recorded
  // failure stays for the life of the process: later calls throw the same text and do not try the
  // load again.
  static const Runtime* rt = new Runtime(load_runtime());
  if (!rt->failure.empty()) throw Error(rt->failure);
  return *rt;
}

// Owners of the runtime's short-lived objects.
struct TypeInfoOwner {
  // Filled through its address by a C call. If that call fails it stays null and the destructor
  // releases nothing.
  OrtTypeInfo* p = nullptr;
  ~TypeInfoOwner() {
    if (p) slot<void (*)(OrtTypeInfo*)>(runtime(), kReleaseTypeInfo)(p);
  }
};
struct ShapeInfoOwner {
  OrtTensorTypeAndShapeInfo* p = nullptr;
  ~ShapeInfoOwner() {
    if (p) slot<void (*)(OrtTensorTypeAndShapeInfo*)>(runtime(), kReleaseTensorTypeAndShapeInfo)(p);
  }
};

// Reads the type, then the rank, then the dimensions. `info` is only borrowed, so its release is
// the caller's business. A dimension that the model leaves open comes back as a negative number.
TensorInfo read_tensor_info(const Runtime& rt, const OrtTensorTypeAndShapeInfo* info) {
  TensorInfo out;
  int type = 0;
  check(rt, slot<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int*)>(rt, kGetTensorElementType)(info, &type));
  out.type = ElementType(type);
  size_t rank = 0;
  check(rt, slot<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, size_t*)>(rt, kGetDimensionsCount)(info, &rank));
  // The vector needs its full size first, because the next call writes `rank` values straight into
  // it.
  out.shape.assign(rank, 0);
  check(rt, slot<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int64_t*, size_t)>(rt, kGetDimensions)(
                info, out.shape.data(), rank));
  return out;
}

// Serves inputs and outputs alike, since the two getters differ only in their slot; `which_slot`
// must be one of those two.
TensorInfo type_info_of(const OrtSession* session, size_t index, size_t which_slot) {
  const Runtime& rt = runtime();
  TypeInfoOwner owner;
  check(rt, slot<OrtStatus* (*)(const OrtSession*, size_t, OrtTypeInfo**)>(rt, which_slot)(session, index, &owner.p));
  // A view into the type info held by `owner`: it is not released on its own and is valid only
  // until `owner` goes, so everything is read before the return. It stays null for inputs or
  // outputs that are not tensors, such as sequences or maps.
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  check(rt, slot<OrtStatus* (*)(const OrtTypeInfo*, const OrtTensorTypeAndShapeInfo**)>(rt, kCastTypeInfoToTensorInfo)(
                owner.p, &tensor));
  if (!tensor) throw Error("not a tensor");
  return read_tensor_info(rt, tensor);
}

// The names keep the model's own order, which Session::run relies on when it binds inputs by
// position. Each name is allocated by the runtime, so it is copied and then handed back to the
// same allocator.
std::vector<std::string> names_of(const OrtSession* session, size_t count_slot, size_t name_slot) {
  const Runtime& rt = runtime();
  size_t count = 0;
  check(rt, slot<OrtStatus* (*)(const OrtSession*, size_t*)>(rt, count_slot)(session, &count));
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    check(rt, slot<OrtStatus* (*)(const OrtSession*, size_t, OrtAllocator*, char**)>(rt, name_slot)(session, i, rt.allocator,
                                                                                                    &name));
    names.emplace_back(name ? name : "");
    if (name) check(rt, slot<OrtStatus* (*)(OrtAllocator*, void*)>(rt, kAllocatorFree)(rt.allocator, name));
  }
  return names;
}

// Nothing is copied: the tensor points at `data`, which must outlive it. `bytes` is a size in
// bytes, not a count of elements; a float tensor of 1 × 3 × 224 × 224 has 150,528 elements and
// needs 602,112.
OrtValue* make_tensor(void* data, size_t bytes, std::span<const int64_t> shape, ElementType type) {
  const Runtime& rt = runtime();
  OrtValue* out = nullptr;
  check(rt, slot<OrtStatus* (*)(const OrtMemoryInfo*, void*, size_t, const int64_t*, size_t, int, OrtValue**)>(
                rt, kCreateTensorWithData)(rt.cpu_memory, data, bytes, shape.data(), shape.size(), int(type), &out));
  return out;
}

}  // namespace

std::string element_type_name(ElementType type) {
  switch (type) {
    case ElementType::Undefined: return "undefined";
    case ElementType::Float: return "float";
    case ElementType::Uint8: return "uint8";
    case ElementType::Int8: return "int8";
    case ElementType::Uint16: return "uint16";
    case ElementType::Int16: return "int16";
    case ElementType::Int32: return "int32";
    case ElementType::Int64: return "int64";
    case ElementType::String: return "string";
    case ElementType::Bool: return "bool";
    case ElementType::Float16: return "float16";
    case ElementType::Double: return "double";
    case ElementType::Uint32: return "uint32";
    case ElementType::Uint64: return "uint64";
  }
  // Reached by numbers outside the enumerators, which can occur because the type is cast from the
  // runtime's plain int.
  return "type " + std::to_string(int(type));
}

// Folders in order of preference. For /usr/bin/app they are /usr/bin and then /usr/lib/kolvanet,
// so a library beside the program wins over an installed one. Without a known executable the list
// is empty and the load fails.
std::vector<std::filesystem::path> library_search_dirs() {
  std::vector<std::filesystem::path> dirs;
  const auto exe = executable_dir();
  if (!exe.empty()) {
    dirs.push_back(exe);
    dirs.push_back(exe.parent_path() / "lib" / "kolvanet");
  }
  return dirs;
}

// Forces the load, so that a missing or unsuitable library shows up here and not at the first
// session.
void ensure_runtime() { runtime(); }

std::string runtime_version() { return runtime().version; }

// Gives the encoder the processors that the pool leaves over: 8 processors and a pool of 6 give 2,
// while 4 and 4 give 1. The conversion to int comes before the subtraction, so a pool larger than
// the machine gives a negative number that max lifts to 1 rather than a huge unsigned one.
int encoder_thread_count() {
  const int cpus = int(available_cpus());
  const int pool = int(pool_thread_count());
  return std::max(1, cpus - pool);
}

namespace detail {
// These run from destructors, where a throw would end the process. An object to release can only
// have come from a loaded runtime, so runtime() does not throw here.
void Releaser::operator()(OrtSessionOptions* p) const {
  slot<void (*)(OrtSessionOptions*)>(runtime(), kReleaseSessionOptions)(p);
}
void Releaser::operator()(OrtSession* p) const { slot<void (*)(OrtSession*)>(runtime(), kReleaseSession)(p); }
void Releaser::operator()(OrtValue* p) const { slot<void (*)(OrtValue*)>(runtime(), kReleaseValue)(p); }
}  // namespace detail

SessionOptions::SessionOptions() {
  const Runtime& rt = runtime();
  OrtSessionOptions* p = nullptr;
  check(rt, slot<OrtStatus* (*)(OrtSessionOptions**)>(rt, kCreateSessionOptions)(&p));
  // Ownership starts after the check, when the call has succeeded and the pointer is set.
  options_.reset(p);
}

// The setters act on the options only, so call them before a Session is built from these options.
// A value the runtime refuses comes back as an Error.
void SessionOptions::set_graph_optimization_level(int level) {
  const Runtime& rt = runtime();
  check(rt, slot<OrtStatus* (*)(OrtSessionOptions*, int)>(rt, kSetGraphOptimizationLevel)(options_.get(), level));
}

// Threads that share the work inside a single operator.
void SessionOptions::set_intra_op_threads(int threads) {
  const Runtime& rt = runtime();
  check(rt, slot<OrtStatus* (*)(OrtSessionOptions*, int)>(rt, kSetIntraOpNumThreads)(options_.get(), threads));
}

// Threads that run separate operators side by side.
void SessionOptions::set_inter_op_threads(int threads) {
  const Runtime& rt = runtime();
  check(rt, slot<OrtStatus* (*)(OrtSessionOptions*, int)>(rt, kSetInterOpNumThreads)(options_.get(), threads));
}

// Borrows the caller's floats, as make_tensor describes. The span is not const because the C call
// takes a writable pointer.
Value Value::tensor(std::span<float> data, std::span<const int64_t> shape) {
  return Value(make_tensor(data.data(), data.size_bytes(), shape, ElementType::Float));
}

Value Value::tensor(std::span<int64_t> data, std::span<const int64_t> shape) {
  return Value(make_tensor(data.data(), data.size_bytes(), shape, ElementType::Int64));
}

bool Value::is_tensor() const {
  // An empty value answers false without a call, so tensor_info() and floats() report it as not a
  // tensor instead of passing null to the runtime.
  if (!value_) return false;
  const Runtime& rt = runtime();
  int out = 0;
  check(rt, slot<OrtStatus* (*)(const OrtValue*, int*)>(rt, kIsTensor)(value_.get(), &out));
  return out != 0;
}

TensorInfo Value::tensor_info() const {
  if (!is_tensor()) throw Error("the value is not a tensor");
  const Runtime& rt = runtime();
  // The owner releases the shape info even when reading it throws.
  ShapeInfoOwner info;
  check(rt, slot<OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**)>(rt, kGetTensorTypeAndShape)(value_.get(),
                                                                                                         &info.p));
  return read_tensor_info(rt, info.p);
}

// Answers a view, not a copy: the span is valid only as long as this value lives. The checks go
// from tensor to element type to count, and the data pointer is fetched last.
std::span<const float> Value::floats() const {
  if (!is_tensor()) throw Error("the value is not a tensor");
  const Runtime& rt = runtime();
  ShapeInfoOwner info;
  check(rt, slot<OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**)>(rt, kGetTensorTypeAndShape)(value_.get(),
                                                                                                         &info.p));
  int type = 0;
  check(rt, slot<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int*)>(rt, kGetTensorElementType)(info.p, &type));
  // Without this test the bytes of another element type would be read as floats, and for narrower
  // types past the end of the buffer.
  if (ElementType(type) != ElementType::Float)
    throw Error("the tensor holds " + element_type_name(ElementType(type)) + " values, not float");
  size_t count = 0;
  check(rt, slot<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, size_t*)>(rt, kGetTensorShapeElementCount)(info.p,
                                                                                                           &count));
  // The runtime's mark for a size it cannot tell; taken as a length it would make the span cover
  // all of memory.
  if (count == SIZE_MAX) throw Error("the tensor has a dynamic shape");
  // Returns before the data is requested, so that an empty tensor with a null pointer is not
  // mistaken for an error.
  if (count == 0) return {};
  void* data = nullptr;
  check(rt, slot<OrtStatus* (*)(OrtValue*, void**)>(rt, kGetTensorMutableData)(value_.get(), &data));
  if (!data) throw Error("the tensor has no data");
  return {static_cast<const float*>(data), count};
}

Session::Session(const std::filesystem::path& model, const SessionOptions& options) {
  const Runtime& rt = runtime();
  OrtSession* p = nullptr;
  check(rt, slot<OrtStatus* (*)(const OrtEnv*, const char*, const OrtSessionOptions*, OrtSession**)>(rt, kCreateSession)(
                rt.env, model.c_str(), options.get(), &p));
  // Owned before the names are read, so the session is released if one of those calls throws.
  session_.reset(p);
  // Kept for the session's life: run() passes pointers into these strings, and their numbers bound
  // the index in input_info() and output_info().
  input_names_ = names_of(p, kSessionGetInputCount, kSessionGetInputName);
  output_names_ = names_of(p, kSessionGetOutputCount, kSessionGetOutputName);
}

TensorInfo Session::input_info(size_t index) const {
  if (index >= input_names_.size()) throw Error("no input " + std::to_string(index));
  return type_info_of(session_.get(), index, kSessionGetInputTypeInfo);
}

TensorInfo Session::output_info(size_t index) const {
  if (index >= output_names_.size()) throw Error("no output " + std::to_string(index));
  return type_info_of(session_.get(), index, kSessionGetOutputTypeInfo);
}

// Binds the first value to the model's first input, and so on. Giving more values than inputs is
// refused here because it would read past the names; giving fewer is left for the runtime to
// judge.
std::vector<Value> Session::run(std::span<const Value* const> inputs) {
  if (inputs.size() > input_names_.size())
    throw Error("the model takes " + std::to_string(input_names_.size()) + " inputs, " +
                std::to_string(inputs.size()) + " given");
  std::vector<const char*> names;
  for (size_t i = 0; i < inputs.size(); ++i) names.push_back(input_names_[i].c_str());
  return run(names, inputs);
}

std::vector<Value> Session::run(std::span<const char* const> names, std::span<const Value* const> inputs) {
  // Names and values are paired by index and only one length is passed on, so unequal lengths
  // would make the runtime read beyond the shorter array.
  if (names.size() != inputs.size()) throw Error("input names and values differ in number");
  const Runtime& rt = runtime();
  // Plain borrowed pointers; the caller's Values keep ownership throughout the run.
  std::vector<const OrtValue*> in;
  for (const Value* v : inputs) {
    if (!v || !*v) throw Error("missing input value");
    in.push_back(v->get());
  }
  // Every output is requested, in the model's order, so the result's index matches output_info().
  std::vector<const char*> out_names;
  for (const auto& n : output_names_) out_names.push_back(n.c_str());
  // A null entry asks the runtime to allocate that output itself.
  std::vector<OrtValue*> out(out_names.size(), nullptr);
  OrtStatus* status =
      slot<OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*, size_t,
                          const char* const*, size_t, OrtValue**)>(rt, kRun)(
          session_.get(), nullptr, names.data(), in.data(), in.size(), out_names.data(), out_names.size(), out.data());
  std::vector<Value> values;
  // Reserving first keeps push_back from allocating, and possibly throwing, while some outputs
  // have no owner yet.
  values.reserve(out.size());
  for (OrtValue* v : out) values.push_back(Value(v));  // owned even when the run failed part-way
  // Checked only now because it throws: outputs already produced are then released with `values`.
  check(rt, status);
  return values;
}

}  // namespace kolvanet::onnx
