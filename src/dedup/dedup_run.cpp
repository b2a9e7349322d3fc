#include "dedup/dedup_run.h"

#include <chrono>
#include <memory>

#include "base/background.h"
#include "base/error_report.h"
#include "base/errors.h"
#include "db/file_rows.h"
#include "dedup/dedup_results.h"
#include "dedup/dedup_state.h"
#include "dedup/document_layer.h"
#include "dedup/filename_layer.h"
#include "dedup/phash_layer.h"
#include "dedup/semantic_layer.h"
#include "dedup/sha256_layer.h"
#include "dedup/video_layer.h"
#include "platform/data_dir.h"
#include "platform/memory_budget.h"

namespace kolvanet {

const std::vector<DedupLayerEntry>& dedup_layer_table() {
  // One row per layer, in the order the analysis runs them. A layer that is not built yet has
  // nullptr and is skipped; to plug one in, put its function here.
  static const std::vector<DedupLayerEntry> table = {
      {kLayerSha256, detect_sha256_duplicates},
      {kLayerPhash, detect_phash_duplicates},
      {kLayerVideo, detect_video_duplicates},
      {kLayerDocument, detect_document_duplicates},
      {kLayerFilename, detect_filename_duplicates},
      {kLayerSemantic, detect_semantic_duplicates},
  };
  return table;
}

void cancel_dedup(const AppHandle& app) { dedup_state(app).cancel.store(true); }

int64_t purge_folder_rows(Database& db, const std::string& folder) {
  std::string prefix = folder;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  // The paths below the folder, byte for byte: from "<folder>/" up to "<folder>0" ('0' follows '/').
  // (LIKE would match ASCII letters in either case and take a sibling folder's rows.)
  const std::string low = prefix == "/" ? "/" : prefix + "/";
  const std::string high = prefix == "/" ? "0" : prefix + "0";
  auto w = db.write_lock();
  return in_transaction(*w, [&] {
    return static_cast<int64_t>(remove_file_rows_where(*w, "file_path >= ?1 AND file_path < ?2", low, high).size());
  });
}

namespace {

std::string failure_text(const std::exception& e) {
  std::string text = e.what();
  return text.empty() ? kDedupBrokenText : text;
}

// Sends the layer's collected file failures as one report when it goes out of scope, also when the
// layer ends by an exception.
struct IssueReport {
  LayerIssues& issues;
  ~IssueReport() {
    if (issues.count()) report_error(issues.summary());
  }
};

// Runs one layer: its groups on success, none when it failed (reported) or was cancelled. Exceptions
// other than a layer's failure pass through and end the run.
std::optional<std::vector<DedupGroup>> run_layer(const DedupLayerEntry& entry, DedupLayerContext& ctx) {
  IssueReport report{ctx.issues};
  try {
    auto groups = entry.run(ctx);
    resolve_member_identity(groups);
    order_group_members(groups);
    return groups;
  } catch (const DedupLayerFailure& e) {
    report_error(std::string("[dedup] ") + entry.key + " failed: " + e.what());
  } catch (const DbError& e) {
    report_error(std::string("[dedup] ") + entry.key + " failed: " + e.what());
  } catch (const DedupCancelled&) {
  }
  return std::nullopt;
}

void run_all_layers(const AppHandle& app, Database& db, const std::vector<std::string>& sources,
                    const std::vector<DedupLayerEntry>& layers) {
  DedupState& state = dedup_state(app);
  KeepScorer keep;
  for (const auto& entry : layers) {
    if (state.cancel.load()) break;
    const std::string key = entry.key;
    const auto started = std::chrono::steady_clock::now();
    DedupProgressSink sink = [&app, key, started](DedupProgress p) {
      p.layer = key;
      p.elapsed_secs = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
      app.emit("dedup:progress", p);
    };
    std::vector<DedupGroup> groups;
    UnreadFiles unread;
    if (entry.run) {
      LayerIssues issues;
      DedupLayerContext ctx{db, sources, sink, keep, issues, &state.cancel, &state.memos};
      auto result = run_layer(entry, ctx);
      if (!result && state.cancel.load()) break;
      if (!result) continue;
      groups = std::move(*result);
      unread = std::move(ctx.unread);
    }
    DedupLayerSummary summary = summarize_groups(key, groups);
    summary.skipped = entry.run == nullptr;
    summary.unread = std::move(unread);
    state.results.put(key, std::move(groups));
    app.emit("dedup:complete", summary);
  }
}

}  // namespace

void dedup_worker(const AppHandle& app, const std::vector<std::string>& sources,
                  const std::vector<DedupLayerEntry>& layers) {
  DedupState& state = dedup_state(app);
  state.cancel.store(false);
  try {
    std::unique_ptr<Database> db;
    try {
      db = Database::open(data_dir());
    } catch (const std::exception& e) {
      // Without its catalogue the run cannot start; the page hears why instead of waiting forever.
      app.emit("dedup:error", failure_text(e));
      state.running.store(false);
      return;
    }
    try {
      purge_folder_rows(*db, get_storage_path());
    } catch (const std::exception&) {
      // The purge only keeps the application's own files out of the groups; the run goes on.
    }
    run_all_layers(app, *db, sources, layers);
    app.emit("dedup:all-done");
  } catch (const std::exception& e) {
    app.emit("dedup:error", failure_text(e));
  } catch (...) {
    app.emit("dedup:error", std::string(kDedupBrokenText));
  }
  return_free_heap();  // what the decoders kept for the next picture
  state.running.store(false);
}

void start_dedup_analysis(const AppHandle& app, std::vector<std::string> sources,
                          std::vector<DedupLayerEntry> layers) {
  DedupState& state = dedup_state(app);
  if (state.running.exchange(true)) throw CommandError(kDedupBusyText);
  try {
    start_background("dedup", "dedup_worker", [app, sources = std::move(sources), layers = std::move(layers)] {
      dedup_worker(app, sources, layers);
    });
  } catch (const std::exception& e) {
    state.running.store(false);
    throw CommandError(e.what());
  }
}

void start_dedup_analysis(const AppHandle& app, std::optional<std::vector<std::string>> sources) {
  start_dedup_analysis(app, sources.value_or(std::vector<std::string>{}), dedup_layer_table());
}

}  // namespace kolvanet
