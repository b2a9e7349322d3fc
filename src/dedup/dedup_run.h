#pragma once
// The duplicate analysis run: six layers, one after the other, on a thread of its own.
//
// Plugging in a layer
// -------------------
// A layer is one function with the fixed signature
//
//     std::vector<DedupGroup> detect_<key>_duplicates(DedupLayerContext& ctx);
//
// named after its key (dedup_records.h) and declared in src/dedup/<key>_layer.h, and one row in the
// table of dedup_run.cpp, where its key's row holds nullptr until the layer exists (a row with
// nullptr is skipped: its summary says "skipped": true and an empty list is stored). The layer:
//   - reads its candidates through ctx.db with the candidate rule (kDedupMinFileSize) and the source
//     filter (source_filter_clause / bind_sources over ctx.sources) of dedup_shared.h;
//   - builds its worker pool, if it needs one, with build_hash_pool();
//   - reports progress with ctx.report_progress (on the analysis thread only);
//   - scores members with ctx.keep (the keep priority score, drive kinds asked once per run);
//   - notes file-level failures with ctx.issues.note(text) instead of report_error, so that the run
//     sends one report per layer, and counts the files it could not read in ctx.unread, so that the
//     layer's summary says how many and why;
//   - returns its groups; the run orders each group's members, stores the list and announces it.
// A layer fails by throwing DedupLayerFailure or DbError: the run reports "[dedup] {key} failed:
// {text}" and goes on with the next layer. Any other exception ends the whole run with "dedup:error".
// Layer parameters (the picture distance 5, the video threshold 0.7) live inside the layer's function.
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "db/database.h"
#include "dedup/dedup_records.h"
#include "dedup/dedup_shared.h"
#include "dedup/keep_score.h"

namespace kolvanet {

class LikenessMemos;

// Thrown by a layer that sees the cancel request in the middle of its work: the run stops at once,
// stores nothing for that layer and ends as a cancelled run does.
struct DedupCancelled : std::runtime_error {
  DedupCancelled() : std::runtime_error("cancelled") {}
};

// What a layer receives from the run.
struct DedupLayerContext {
  Database& db;                            // the run's own catalogue handle
  const std::vector<std::string>& sources;  // the chosen source names; empty: every source
  const DedupProgressSink& progress;       // "dedup:progress" with the run's key and elapsed seconds
  KeepScorer& keep;                        // keep priority score of the run
  LayerIssues& issues;                     // file-level failures, reported once per layer
  // The run's cancel request (DedupState::cancel); none: never cancelled. Layers look at it between
  // files and pass it to work that can stop inside one file; cancel_dedup sets it.
  std::atomic<bool>* cancel = nullptr;
  // Where the likeness layers keep what they computed per file (DedupState::memos); none: nothing is
  // remembered.
  LikenessMemos* memos = nullptr;
  // The files the layer could not read, by reason; the run puts them in the layer's summary.
  UnreadFiles unread{};

  // True once cancel_dedup asked the running analysis to stop.
  bool cancel_requested() const { return cancel && cancel->load(std::memory_order_relaxed); }
  // Throws DedupCancelled when the cancel was asked.
  void stop_if_cancelled() const {
    if (cancel_requested()) throw DedupCancelled();
  }

  // One progress event of the layer.
  void report_progress(const char* phase, uint64_t current, uint64_t total, std::string message) const {
    DedupProgress p;
    p.phase = phase;
    p.current = current;
    p.total = total;
    p.message = std::move(message);
    progress(std::move(p));
  }
};

// A failure of one layer that the run reports and steps over.
struct DedupLayerFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using DedupLayerFn = std::vector<DedupGroup> (*)(DedupLayerContext& ctx);

struct DedupLayerEntry {
  const char* key;  // a layer key of dedup_records.h
  DedupLayerFn run;  // nullptr: not built yet, skipped
};

// The six layers in their fixed order.
const std::vector<DedupLayerEntry>& dedup_layer_table();

// The body of run_all_dedup: sets the application's DedupState::running by one atomic exchange and starts the analysis
// thread; throws CommandError "去重分析正在进行中，请稍候" when an analysis runs. None or an empty
// list of sources means every source.
void start_dedup_analysis(const AppHandle& app, std::optional<std::vector<std::string>> sources);
// The same over another table of layers (tests).
void start_dedup_analysis(const AppHandle& app, std::vector<std::string> sources,
                          std::vector<DedupLayerEntry> layers);

// The body of cancel_dedup: one atomic store of DedupState::cancel. The layer in progress stops at its next
// file (work inside one file stops too where it can: a PDF reader process is ended, a video between
// frames), and no later layer runs.
void cancel_dedup(const AppHandle& app);

// The analysis thread's work (run on the calling thread; DedupState::running is cleared at its end).
void dedup_worker(const AppHandle& app, const std::vector<std::string>& sources,
                  const std::vector<DedupLayerEntry>& layers);

// Deletes the catalogue rows of files inside `folder` (the path text followed by "/", matched
// literally, ASCII case ignored), with their name index entries, in one transaction. Answers the
// number of rows removed.
int64_t purge_folder_rows(Database& db, const std::string& folder);

inline constexpr const char* kDedupBusyText = "去重分析正在进行中，请稍候";
inline constexpr const char* kDedupBrokenText = "去重分析异常中断，请重试";

}  // namespace kolvanet
