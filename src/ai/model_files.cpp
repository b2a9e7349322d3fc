/*
 * Brings missing model files into the models folder. The application's entry point returns early
 * when all are present; otherwise it ties addresses and progress events to the general one, which
 * fetches file after file under one shared deadline. Each transfer writes a partial file while its
 * progress callback enforces size, time and speed, and a rename publishes the result. A failure
 * leaves as CommandError, and whether the partial file survives decides if the next attempt
 * resumes or starts afresh.
 */
#include "ai/model_files.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/errors.h"
#include "config/device_info.h"
#include "config/service_client.h"
#include "db/database.h"

namespace kolvanet {

// "cn_clip_text.onnx" becomes "cn_clip_text.part". Two model files with the same stem would share
// one partial file, so stems have to stay distinct.
std::filesystem::path model_part_file(const std::filesystem::path& file) {
  auto part = file;
  part.replace_extension("part");
  return part;
}

// Only the suffix decides: ".onnx" allows 1,073,741,824 bytes, every other name 16,777,216.
uint64_t model_file_cap(const std::string& name) {
  const std::string_view n(name);
  if (n.ends_with(".onnx")) return uint64_t(1) << 30;  // the text encoder, the largest, is about 400 MB
  return uint64_t(16) << 20;                          // the vocabulary and the whitening table (1 MiB)
}

namespace {

using Clock = std::chrono::steady_clock;

void fetch_one(const std::filesystem::path& models_dir, const std::string& name, const ModelFetch& fetch,
               Clock::time_point deadline) {
  const auto final_path = models_dir / name;
  const auto part = model_part_file(final_path);
  const std::string url = fetch.address(name);
  const std::string failed = "下载 " + name + " 失败: ";
  // Addresses come from a reply: https only (plain http only to this machine, as the HTTP layer allows).
  if (auto why = http::refuse_url(url)) throw CommandError(failed + *why);

  http::DownloadRequest req;
  req.url = url;
  req.part_file = part;
  req.resume = true;
  const ModelDownloadLimits& limits = fetch.limits;
  const uint64_t cap = limits.max_bytes ? limits.max_bytes : model_file_cap(name);
  // The cast drops fractions, so with 0.9 s left the count is 0 and no transfer is started.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - limits.clock());
  if (left.count() <= 0) throw CommandError(failed + "not finished within " + std::to_string(limits.deadline.count()) + " s");
  req.max_bytes = cap;
  req.connect = std::chrono::seconds(30);
  // With 10 s left, a 30 s stall limit shrinks to 10 s, so a silent server cannot hold the load
  // far past the deadline.
  req.stall = std::min<std::chrono::milliseconds>(limits.stall, left);
  // Why the transfer was stopped here, and whether its partial file can ever become the file.
  std::string stopped;
  // Cleared only when the announced size exceeds the cap. Bytes cut off by the deadline or the
  // rate check are still good for resuming.
  bool keep_part = true;
  Clock::time_point window = limits.clock();
  uint64_t window_bytes = 0;
  bool window_open = false;
  int last = -1;
  // Returning false stops the transfer, which then surfaces below as Cancelled with `stopped`
  // holding the reason.
  req.progress = [&](uint64_t have, std::optional<uint64_t> total) {
    if (total && *total > cap) {
      stopped = "the server announces " + std::to_string(*total) + " bytes, more than " + std::to_string(cap);
      keep_part = false;
      return false;
    }
    const auto now = limits.clock();
    if (now >= deadline) {
      stopped = "not finished within " + std::to_string(limits.deadline.count()) + " s";
      return false;
    }
    // The first call only sets the baseline, so time spent connecting does not count as slowness.
    if (!window_open) {
      window = now, window_bytes = have, window_open = true;
    } else if (now - window >= limits.rate_window) {
      // Uses the time really elapsed, as calls seldom land exactly on the window's end. At 16,384
      // bytes/s, a 60 s window must bring 983,040 bytes.
      const double seconds = std::chrono::duration<double>(now - window).count();
      if (double(have - window_bytes) < double(limits.min_rate) * seconds) {
        stopped = "slower than " + std::to_string(limits.min_rate) + " bytes/s";
        return false;
      }
      window = now, window_bytes = have;
    }
    if (total && *total > 0 && fetch.progress) {
      // Integer division rounds down: 999 of 1000 bytes is 99. As `last` starts at -1, a first
      // value of 0 is reported too.
      int percent = static_cast<int>(std::min<uint64_t>(have * 100 / *total, 100));
      if (percent != last) {
        last = percent;
        fetch.progress(percent);
      }
    }
    return true;
  };
  try {
    fetch.client()->download(req);
  } catch (const http::HttpError& e) {
    std::error_code ec;
    switch (e.kind) {
      case http::ErrorKind::Cancelled:
        // An empty reason means the cancellation did not come from the callback above.
        if (!stopped.empty()) {
          if (!keep_part) std::filesystem::remove(part, ec);
          throw CommandError(failed + stopped);
        }
        throw CommandError("下载 " + name + " 中断: " + e.what());
      case http::ErrorKind::Body:
        throw CommandError("下载 " + name + " 中断: " + e.what());
      case http::ErrorKind::File:
        throw CommandError(e.what());
      case http::ErrorKind::Range:
      case http::ErrorKind::TooLarge:
        // The partial file and the server disagree: resuming from it could never give the file.
        std::filesystem::remove(part, ec);
        throw CommandError(failed + e.what());
      default:
        throw CommandError(failed + e.what());
    }
  }
  std::error_code ec;
  // Both names lie in the same folder, so the final name appears in one step; if the rename fails,
  // the partial file stays.
  std::filesystem::rename(part, final_path, ec);
  if (ec) throw CommandError(ec.message());
}

}  // namespace

void ensure_model_files(const std::filesystem::path& models_dir, const ModelFetch& fetch) {
  std::error_code ec;
  std::filesystem::create_directories(models_dir, ec);
  // Taken once before the loop: if the first file uses 20 of 30 minutes, the others share the
  // remaining 10.
  const auto deadline = fetch.limits.clock() + fetch.limits.deadline;
  for (const char* name : kModelFiles) {
    // Presence is enough, because fetch_one gives the final name only to a finished download.
    if (std::filesystem::exists(models_dir / name, ec)) continue;
    fetch_one(models_dir, name, fetch, deadline);
  }
}

void ensure_model_files(const AppHandle& app, const std::filesystem::path& models_dir,
                        const ModelDownloadLimits& limits) {
  std::error_code ec;
  bool all_present = true;
  for (const char* name : kModelFiles) all_present = all_present && std::filesystem::exists(models_dir / name, ec);
  // Leaves before the database or the service is needed, so a complete folder works offline.
  if (all_present) return;
  auto db = app.state<Database>();
  if (!db) throw CommandError("no catalogue");
  const std::string device_id = get_device_id(*db);
  const ServiceConfig cfg = service_config(*db);
  ModelFetch fetch;
  // The callbacks borrow locals by reference, which holds because the call below finishes before
  // this function returns.
  fetch.address = [&](const std::string& name) { return fetch_model_url(cfg, device_id, name); };
  fetch.progress = [&](int percent) { app.emit("ai:download-progress", percent); };
  fetch.limits = limits;
  ensure_model_files(models_dir, fetch);
}

}  // namespace kolvanet
