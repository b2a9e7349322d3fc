#pragma once
// The embedding worker ("ai-scheduler"): one thread for the life of the process that gives every
// catalogued picture and video its CLIP embedding, one file per step. It picks the next file still to
// do, decodes its cached thumbnail (or, for a picture on a local drive, the file itself), runs the
// image encoder, stores the vector with the status 'done' and adds it to both indexes so picture
// search finds it at once. A picture that does not decode or encode gets 'failed' and is not tried
// again. A video, or a phone or cloud file, is embedded only through its cached thumbnail: while it
// has none it stays to do and the worker goes on past it (their `file_path` is never opened).
//
// The worker waits while the engine is not ready and yields to duplicate analyses and scans
// (the engine's `yield_to` checks). It reads and writes through a Database of its own (foreign keys on),
// each write under WRITE_LOCK; it writes only the embedding columns (and deletes rows marked
// 'deleted', keeping the name index in step).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace kolvanet {

class AiEngine;
class Database;

// Waits between the worker's cycles.
struct EmbeddingWorkerTiming {
  std::chrono::milliseconds not_ready{5000};   // the engine is not ready
  std::chrono::milliseconds yielding{1000};    // a duplicate analysis or a scan runs
  std::chrono::milliseconds after_error{1000}; // a step failed (then the purge)
  std::chrono::milliseconds after_file{200};   // a file was stored as 'done' or 'failed'
  std::chrono::milliseconds idle{5000};        // nothing to do (then the purge)
  std::chrono::milliseconds after_purge{100};  // the purge removed a row
};

// The status values of `files.embedding_status` that the worker writes or reads.
inline constexpr const char* kEmbeddingDone = "done";
inline constexpr const char* kEmbeddingFailed = "failed";

class EmbeddingWorker {
 public:
  // `db_file`: the catalogue file (its folder is opened as a Database on first use);
  // `thumbnail_dir`: where cached thumbnails are looked for.
  EmbeddingWorker(std::filesystem::path db_file, std::filesystem::path thumbnail_dir, std::shared_ptr<AiEngine> engine);
  // The same on a Database opened by the caller (tests count its statements).
  EmbeddingWorker(std::unique_ptr<Database> db, std::filesystem::path thumbnail_dir, std::shared_ptr<AiEngine> engine);
  ~EmbeddingWorker();

  // Handles at most one file: true when one was stored as 'done' or 'failed', false when nothing is
  // left to do now (every remaining file waits for its thumbnail). Throws on a database failure (the
  // file then keeps its status).
  //
  // A file that waits for its thumbnail is remembered with its size and time and passed over without
  // a look until it changes or a thumbnail is written; when nothing changed in the catalogue or the
  // thumbnail folder since a look that found nothing to do, the rows are not read again. So an idle
  // catalogue costs one small statement per cycle, whatever it holds.
  bool embed_next_pending_file();
  // Removes at most one row whose status is 'deleted': true when it removed one. Throws on failure.
  bool purge_deleted_file();
  // One cycle of the loop: the flags, one step, the purge; answers how long to wait before the next.
  std::chrono::milliseconds cycle(const EmbeddingWorkerTiming& timing);
  // Runs cycles forever.
  [[noreturn]] void run(const EmbeddingWorkerTiming& timing = {});

 private:
  Database& database();
  std::filesystem::path db_file_;
  std::filesystem::path thumbnail_dir_;
  std::shared_ptr<AiEngine> engine_;
  std::unique_ptr<Database> db_;
  int64_t after_id_ = 0;                 // the files still to do are looked for above this id
  std::optional<int64_t> done_count_;    // rows with status 'done', counted once, then kept

  // What the thumbnail folder looked like: its time (none: absent), and whether it had been quiet
  // long enough that a thumbnail written since must have changed that time.
  struct FolderLook {
    std::optional<std::filesystem::file_time_type> time;
    bool settled = false;
    bool same(const FolderLook& o) const { return settled && o.settled && time == o.time; }
  };
  FolderLook look_at_thumbnails() const;
  struct Waiting {
    int64_t size = 0;
    std::string modified_at;
    FolderLook folder;  // when its thumbnail was last looked for
  };
  std::unordered_map<int64_t, Waiting> waiting_;  // files that wait for a thumbnail
  std::unordered_set<int64_t> pass_seen_;         // to-do files met since the walk last started at 0
  // The catalogue's data_version and the folder when the current walk started, and after a walk
  // that found nothing to do, those it started with.
  int64_t pass_version_ = 0;
  FolderLook pass_folder_;
  std::optional<int64_t> idle_version_;
  FolderLook idle_folder_;
};

// Starts the thread "ai-scheduler" running the worker forever. Throws std::runtime_error("spawn
// ai-scheduler") when the thread cannot be started.
void start_ai_scheduler(const std::filesystem::path& db_file, const std::filesystem::path& thumbnail_dir,
                        std::shared_ptr<AiEngine> engine);

}  // namespace kolvanet
