#pragma once
// The duplicate finder's state, one per application: whether an analysis runs, whether it was asked
// to stop, the latest result of each layer and the likeness layers' per-file memos. Made at start-up
// (install_dedup_state) or on first use; the analysis thread and the commands reach it through the application handle.
#include <atomic>

#include "base/app_handle.h"
#include "dedup/dedup_results.h"
#include "dedup/file_memo.h"

namespace kolvanet {

struct DedupState {
  std::atomic<bool> running{false};  // an analysis runs (taken by one atomic exchange)
  std::atomic<bool> cancel{false};   // the running analysis is asked to stop
  DedupResultStore results;
  // What the likeness layers computed per file, kept while the application runs.
  LikenessMemos memos;
};

DedupState& dedup_state(const AppHandle& app);

// Makes the state and tells the layers below about a running analysis: thumbnail jobs are dropped
// and the embedding worker waits while it runs. Called once at start-up.
void install_dedup_state(const AppHandle& app);

}  // namespace kolvanet
