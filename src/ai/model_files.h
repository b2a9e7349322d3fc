#pragma once
// The four model files of the AI engine in the models folder, and their download: each missing file
// is fetched from the address the maker's service hands out for this device, into a partial file
// ("<stem>.part") that continues where an earlier attempt stopped and takes the final name only once
// its length has been checked. Progress goes to the page as "ai:download-progress" (0–100 per file).
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/app_handle.h"
#include "platform/http.h"

namespace kolvanet {

inline constexpr const char* kWhitenParamsFile = "whiten_params.bin";
// In the order they are checked and fetched.
inline constexpr std::array<const char*, 4> kModelFiles = {"cn_clip_vision.onnx", "cn_clip_text.onnx", "vocab.txt",
                                                           "whiten_params.bin"};

// The partial file of a model file: its name with the extension replaced by "part".
std::filesystem::path model_part_file(const std::filesystem::path& file);

// Bounds of one load's downloads, so a slow, stalled or endless server ends the load (which the next
// ai_ensure_loaded starts again, resuming the partial file) instead of holding it for good.
struct ModelDownloadLimits {
  std::chrono::seconds deadline{30 * 60};  // all files of one ensure_model_files call
  uint64_t min_rate = 16 << 10;            // bytes per second, averaged over each window
  std::chrono::seconds rate_window{60};
  std::chrono::seconds stall{30};          // no byte for this long ends the transfer
  uint64_t max_bytes = 0;                  // 0: the file's own cap (model_file_cap)
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

// The most bytes a model file may have: the largest model we know plus a margin for the ONNX models,
// a few MiB for the vocabulary and the whitening table.
uint64_t model_file_cap(const std::string& name);

struct ModelFetch {
  // The download address of a file name; throws with the text to pass on unchanged.
  std::function<std::string(const std::string& name)> address;
  // A new HTTP client for each file.
  std::function<std::shared_ptr<http::Client>()> client = http::make_curl_client;
  // Each new whole percentage of the file being fetched.
  std::function<void(int percent)> progress;
  ModelDownloadLimits limits;
};

// Fetches every missing file in order; the first failure ends the call (files fetched before it stay).
// Throws CommandError: the address's text unchanged, "下载 {name} 失败: {e}" (no reply, a status other
// than 200/206/416, an address other than https, a length or Content-Range that does not fit the
// partial file, a file larger than its cap: the partial file is then removed so the next attempt
// starts afresh; slower than the minimum rate or past the deadline: the partial file is kept),
// "下载 {name} 中断: {e}" (the transfer broke off or stalled; the partial file keeps its bytes), or
// the system's text for the files.
void ensure_model_files(const std::filesystem::path& models_dir, const ModelFetch& fetch);

// The same with the addresses of the maker's service for the stored device id (the shared Database
// of the application) and the progress events.
void ensure_model_files(const AppHandle& app, const std::filesystem::path& models_dir,
                        const ModelDownloadLimits& limits = {});

}  // namespace kolvanet
