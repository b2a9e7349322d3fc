/*
 * Keeps one run's requests within its limits and at its pace. perform checks the bounds, waits for
 * the interval, sends, and repeats after a backoff while the reply is throttled; count_entries
 * feeds the entry cap. Once a bound is hit, stopped_ and its text stay set, so later checks fail
 * with the same message. FolderPages separately ends the paging of a single folder, comparing
 * digests such as page_digest makes.
 */
#include "cloud/cloud_run.h"

#include <algorithm>
#include <thread>
#include <unordered_set>

namespace kolvanet {

namespace {

std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}
std::optional<CloudRunEnvironment>& env_slot() {
  static std::optional<CloudRunEnvironment> e;
  return e;
}

// Seconds of a Retry-After value (only the delay-seconds form; a date is left to the backoff).
std::optional<std::chrono::milliseconds> retry_after(const http::Response& r) {
  for (const char* name : {"retry-after", "x-retry-after"}) {
    auto v = r.header(name);
    // At most nine digits, so stoll cannot overflow and the conversion to milliseconds fits.
    if (!v || v->empty() || v->size() > 9) continue;
    if (!std::all_of(v->begin(), v->end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    return std::chrono::seconds(std::stoll(*v));
  }
  return std::nullopt;
}

}  // namespace

CloudRunEnvironment cloud_run_environment() {
  std::lock_guard lock(env_mutex());
  return env_slot().value_or(CloudRunEnvironment{});
}

#if KOLVANET_TEST_BRIDGE
void set_cloud_run_environment_for_testing(std::optional<CloudRunEnvironment> env) {
  std::lock_guard lock(env_mutex());
  env_slot() = std::move(env);
}
#endif

// env_ is declared before started_, so its clock is ready here; the deadline counts from
// construction, not from the first request.
CloudPace::CloudPace(std::chrono::milliseconds min_interval, CloudRunEnvironment env)
    : env_(std::move(env)), min_interval_(min_interval), started_(env_.time.now()) {}

void CloudPace::sleep(std::chrono::milliseconds d) {
  if (d <= std::chrono::milliseconds::zero()) return;
  if (env_.time.sleep) env_.time.sleep(d);
  else std::this_thread::sleep_for(d);
}

void CloudPace::stop_when(std::function<bool()> stopped) {
  std::lock_guard lock(mutex_);
  stop_when_ = std::move(stopped);
}

void CloudPace::check_bounds() {
  std::lock_guard lock(mutex_);
  // Asked first, so removed data ends the run as CloudRunStopped even past a bound. The callback
  // runs under mutex_ and must not call a method that takes it.
  if (stop_when_ && stop_when_()) throw CloudRunStopped();
  if (!stopped_ && env_.time.now() - started_ > env_.limits.deadline) {
    stopped_ = true;
    stop_text_ = "索引超时：超过 " + std::to_string(env_.limits.deadline.count() / 1000) + " 秒，未读完的部分已跳过";
  }
  if (stopped_) throw CloudBoundReached(stop_text_);
}

void CloudPace::count_entries(uint64_t n) {
  std::lock_guard lock(mutex_);
  entries_ += n;
  if (entries_ > env_.limits.entries_per_run && !stopped_) {
    stopped_ = true;
    stop_text_ = "条目过多：超过 " + std::to_string(env_.limits.entries_per_run) + " 项，未读完的部分已跳过";
  }
  if (stopped_) throw CloudBoundReached(stop_text_);
}

std::chrono::milliseconds CloudPace::wait_for(const http::Response& r, uint32_t attempt) {
  const auto cap = env_.limits.backoff_cap;
  if (auto after = retry_after(r)) return std::min(*after, cap);
  // With the default limits, attempt 3 gives 8 s and a draw of 0.5 makes the wait 6 s; the shift
  // is held to 20 so that it cannot overflow.
  auto base = env_.limits.backoff * (int64_t{1} << std::min<uint32_t>(attempt, 20));
  base = std::min(base, cap);
  double j = env_.time.jitter ? env_.time.jitter() : std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
  // Half the wait fixed, half drawn: tries of many clients spread out.
  return std::chrono::milliseconds(static_cast<int64_t>(base.count() * (0.5 + 0.5 * std::clamp(j, 0.0, 1.0))));
}

http::Response CloudPace::perform(http::Client& http, const http::Request& request,
                                  const std::function<bool(const http::Response&)>& throttled) {
  for (uint32_t attempt = 0;; ++attempt) {
    check_bounds();
    {
      std::unique_lock lock(mutex_);
      if (last_) {
        auto due = *last_ + min_interval_;
        auto now = env_.time.now();
        if (due > now) {
          // Sleeps without the lock, so that other callers of this pace are not blocked meanwhile.
          lock.unlock();
          sleep(std::chrono::duration_cast<std::chrono::milliseconds>(due - now));
          lock.lock();
        }
      }
      last_ = env_.time.now();
    }
    http::Response r = http.perform(request);
    bool slow_down = r.status == 429 || r.status == 503 || (throttled && throttled(r));
    // After the last try the throttled reply is returned as it came, so the caller must judge its
    // status.
    if (!slow_down || attempt >= env_.limits.retries) return r;
    {
      std::lock_guard lock(mutex_);
      ++retries_done_;
    }
    sleep(wait_for(r, attempt));
  }
}

void FolderPages::next(const std::string& marker, const std::string& digest) {
  // Called after a page was read: with a cap of 3 the third call throws, before a fourth page is
  // requested.
  if (++pages_ >= cap_) throw CommandError("文件夹分页过多（超过 " + std::to_string(cap_) + " 页），已跳过");
  if (digest == last_digest_) throw CommandError("服务器重复返回同一页，已跳过该文件夹");
  last_digest_ = digest;
  if (!markers_.insert(marker).second) throw CommandError("服务器返回了重复的分页标记，已跳过该文件夹");
}

std::string page_digest(const std::vector<std::string>& keys) {
  // FNV-1a over the keys with a separator; the count in front.
  uint64_t h = 1469598103934665603ULL;
  for (const auto& k : keys) {
    for (unsigned char c : k) h = (h ^ c) * 1099511628211ULL;
    // 0xFF never occurs in UTF-8, so it marks the end of a key: "ab", "c" and "a", "bc" feed
    // different bytes to the hash.
    h = (h ^ 0xFF) * 1099511628211ULL;
  }
  return std::to_string(keys.size()) + ":" + std::to_string(h);
}

}  // namespace kolvanet
