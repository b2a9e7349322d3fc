#pragma once
// Rules every duplicate layer shares: the candidate size rule, the source filter, the worker pool,
// how a candidate becomes a group member, the member order of a group, and the per-run collection
// of file failures.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/parallel.h"
#include "db/sqlite.h"
#include "dedup/dedup_records.h"
#include "dedup/keep_score.h"

namespace kolvanet {

// Candidate rule of every layer but the semantic one: files larger than 10,240 bytes, written into
// the base query as "file_size > 10240".
inline constexpr int64_t kDedupMinFileSize = 10240;

// "" for no source; otherwise " AND source IN (?,?,…)" with one placeholder per source.
std::string source_filter_clause(size_t source_count);
// Binds the sources in order from placeholder `first` on; answers the next free placeholder.
int bind_sources(Statement& st, int first, const std::vector<std::string>& sources);

// Whether the current row's columns 0, 1, … hold exactly the given SQLite storage classes
// (SQLITE_INTEGER, SQLITE_TEXT, …); a candidate row with a NULL or a wrong type is skipped.
bool row_has_types(Statement& st, std::initializer_list<int> types);

// A layer's worker pool: max(P − 2, 2) threads, P being the processors of this process's CPU set.
// Threads are made for each run() and joined before it returns.
class DedupPool {
 public:
  explicit DedupPool(unsigned threads) : threads_(threads < 1 ? 1 : threads) {}
  unsigned threads() const { return threads_; }
  // Calls fn(i, worker) for every i in [0, count) and waits for all of them; the first exception
  // thrown by fn is rethrown here.
  template <typename F>
  void run(size_t count, F&& fn, size_t chunk = 1) {
    parallel_for(count, threads_, std::forward<F>(fn), chunk);
  }
  // Calls fn(i) for every i in [0, count) and answers the results fn gave (it answers an optional;
  // empty ones are dropped) in the order of i. Each time `chunk` more calls have ended, and once at the
  // end, after_chunk(the number of results so far) runs on the calling thread, for progress. The workers never wait
  // for one another between chunks: a slow file holds its own thread only.
  template <typename F, typename After>
  auto collect(size_t count, size_t chunk, F&& fn, After&& after_chunk) {
    using Result = typename std::invoke_result_t<F&, size_t>::value_type;
    if (count == 0) return std::vector<Result>{};
    std::vector<std::optional<Result>> slots(count);
    std::mutex mutex;
    std::condition_variable changed;
    size_t ended = 0, given = 0;  // calls ended, and how many of them gave a result
    bool finished = false;
    std::atomic<bool> abandoned{false};  // after_chunk threw: the calls not begun are skipped
    std::exception_ptr error;
    chunk = std::max<size_t>(chunk, 1);
    std::thread workers([&] {
      try {
        parallel_for(count, threads_, [&](size_t i, unsigned) {
          if (!abandoned.load(std::memory_order_relaxed)) slots[i] = fn(i);
          std::lock_guard lock(mutex);
          given += slots[i].has_value();
          if (++ended % chunk == 0) changed.notify_one();
        });
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(mutex);
      finished = true;
      changed.notify_one();
    });
    size_t reported = 0;
    for (;;) {
      size_t now;
      bool last;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return finished || (ended >= reported + chunk && ended < count); });
        last = finished;
        reported = ended - ended % chunk;
        now = given;
      }
      if (last) break;
      try {
        after_chunk(now);
      } catch (...) {
        abandoned = true;
        workers.join();
        throw;
      }
    }
    workers.join();
    if (error) std::rethrow_exception(error);
    std::vector<Result> results;
    results.reserve(given);
    for (auto& r : slots)
      if (r) results.push_back(std::move(*r));
    after_chunk(results.size());
    return results;
  }

 private:
  unsigned threads_;
};

// The pool of one layer run.
DedupPool build_hash_pool();

// The group member for a candidate row with the catalogue fields file_id, file_path, file_name,
// file_size (signed; a negative size counts as 0), file_type and source: quality_score is the keep
// priority score, match_confidence the layer's.
template <typename Row>
DuplicateFile scored_member(const Row& row, KeepScorer& keep, double confidence) {
  DuplicateFile m;
  m.file_id = row.file_id;
  m.file_path = row.file_path;
  m.file_name = row.file_name;
  m.file_size = uint64_t(std::max<int64_t>(int64_t(row.file_size), 0));
  m.file_type = row.file_type;
  m.source = row.source;
  m.quality_score = keep(row.file_name, row.file_path, int64_t(row.file_size), row.source, row.file_type);
  m.match_confidence = confidence;
  return m;
}

// Orders each group's members: the member marked is_best first, then the others by file_size from
// largest to smallest; members of equal rank keep the layer's order.
void order_group_members(std::vector<DedupGroup>& groups);

// Makes every member of every group one file on disk: each local member gets the (device, inode)
// and version it has now (unless the layer recorded them), members that resolve to one file (a link,
// a bind mount, overlapping drive roots, a hard link) become one member, the path reached without a
// link kept, and a group left with fewer than two members is dropped. Runs before the ordering.
void resolve_member_identity(std::vector<DedupGroup>& groups);

// File-level failures of one layer in one run (an unreadable picture, a broken document), collected
// so that the run sends one error report per layer instead of one per file.
class LayerIssues {
 public:
  // One failure text, such as "[dedup] phash FAIL: {e}". Safe from any thread.
  void note(std::string text);
  // The one report of the collected failures ("" when there were none): the first text, followed by
  // the number of further failures when there were more.
  std::string summary() const;
  size_t count() const;

 private:
  mutable std::mutex mutex_;
  std::string first_;
  size_t count_ = 0;
};

}  // namespace kolvanet
