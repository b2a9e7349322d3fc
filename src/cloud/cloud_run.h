#pragma once
// The bounds and the pace of one cloud index run, shared by the three clients.
//
// Bounds: at most `pages_per_folder` pages of one folder (a repeated marker or a page identical to
// the one before also ends the folder as failed), at most `entries_per_run` entries, and an overall
// deadline; past the entry cap or the deadline every further request fails, so the walk ends quickly
// with the rest of the drive counted as not read.
// Pace and throttling: requests of a run are at least `min_interval` apart; a throttled reply (429,
// 503, or what the provider's own test calls throttling) is tried again up to `retries` times after
// the provider's Retry-After / x-retry-after or an exponential backoff with jitter; after the last
// try the request fails (its folder is failed, never taken for empty).
// The clock and the sleeper are injected so tests never wait in real time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/errors.h"
#include "platform/http.h"

namespace kolvanet {

// The walks of the three drives go five folder levels below the root and no deeper: the root is level
// 0, and the subfolders of a folder listed at level `depth` are walked only when this answers true.
inline constexpr uint32_t kCloudWalkLevels = 5;
inline bool cloud_walk_descends(uint32_t depth) { return depth < kCloudWalkLevels; }

struct CloudLimits {
  uint32_t pages_per_folder = 5000;        // 1,000,000 entries at Aliyun's 200 a page
  uint64_t entries_per_run = 2'000'000;    // twenty times a large real drive
  std::chrono::milliseconds deadline = std::chrono::hours(6);
  uint32_t retries = 6;                    // tries after the first, for a throttled request
  std::chrono::milliseconds backoff = std::chrono::seconds(1);      // first wait, doubled each try
  std::chrono::milliseconds backoff_cap = std::chrono::seconds(60);  // longest wait (Retry-After too)
};

// Request pace of each provider (at most one request per interval).
inline constexpr std::chrono::milliseconds kAliyunInterval{250};  // at most 4 list calls a second
inline constexpr std::chrono::milliseconds kBaiduInterval{200};
inline constexpr std::chrono::milliseconds kWeiyunInterval{200};

// Time as a run sees it.
struct CloudTime {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;  // default: the real sleep
  std::function<double()> jitter;                        // in [0, 1); default: a random draw
};

// The time and limits new runs take (tests install a virtual clock and small bounds).
struct CloudRunEnvironment {
  CloudTime time;
  CloudLimits limits;
};
CloudRunEnvironment cloud_run_environment();
#if KOLVANET_TEST_BRIDGE
void set_cloud_run_environment_for_testing(std::optional<CloudRunEnvironment> env);  // test builds
#endif

// A bound of the run was reached: the request is not sent.
struct CloudBoundReached : CommandError {
  using CommandError::CommandError;
};

// The text with which a run ends when the user removed its drive's data meanwhile.
inline constexpr const char* kCloudRunStoppedText = "云盘数据已被删除，本次索引已停止";

// Thrown where a stopped run would have written or sent something; not a CommandError, so that no
// walk takes it for a folder that failed.
struct CloudRunStopped : std::runtime_error {
  CloudRunStopped() : std::runtime_error(kCloudRunStoppedText) {}
};

class CloudPace {
 public:
  CloudPace(std::chrono::milliseconds min_interval, CloudRunEnvironment env = cloud_run_environment());

  // Sends a request at the run's pace, trying a throttled one again. `throttled` tells a provider's
  // throttling in a reply that came back (status 429 and 503 always count). Throws CloudBoundReached
  // past the deadline or the entry cap, and http::HttpError as the client does.
  http::Response perform(http::Client& http, const http::Request& request,
                         const std::function<bool(const http::Response&)>& throttled = {});

  // Counts entries of the run; throws CloudBoundReached past the cap.
  void count_entries(uint64_t n);
  // Throws CloudBoundReached when the run may send nothing more, CloudRunStopped once `stopped` (set
  // by stop_when) says so.
  void check_bounds();
  void stop_when(std::function<bool()> stopped);
  const CloudLimits& limits() const { return env_.limits; }
  uint64_t retries_done() const { return retries_done_; }

 private:
  std::chrono::milliseconds wait_for(const http::Response& r, uint32_t attempt);
  void sleep(std::chrono::milliseconds d);

  std::mutex mutex_;
  CloudRunEnvironment env_;
  std::chrono::milliseconds min_interval_;
  std::chrono::steady_clock::time_point started_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  uint64_t entries_ = 0;
  uint64_t retries_done_ = 0;
  bool stopped_ = false;
  std::string stop_text_;
  std::function<bool()> stop_when_;
  std::minstd_rand rng_{std::random_device{}()};
};

// The pages of one folder: ends the folder as failed when a marker repeats, a page equals the one
// before, or the page cap is reached.
class FolderPages {
 public:
  explicit FolderPages(uint32_t cap) : cap_(cap) {}
  // Called with each page's marker (or offset) and a digest of its contents before the next request.
  // Throws CommandError when the folder must end as failed.
  void next(const std::string& marker, const std::string& page_digest);

 private:
  uint32_t cap_;
  uint32_t pages_ = 0;
  std::unordered_set<std::string> markers_;
  std::string last_digest_;
};

// A short digest of a page's entries (their keys), for telling an identical page.
std::string page_digest(const std::vector<std::string>& keys);

}  // namespace kolvanet
