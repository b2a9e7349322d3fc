#include "ai/embedding_worker.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ai/ai_engine.h"
#include "ai/ann_index.h"
#include "ai/image_encoder.h"
#include "base/background.h"
#include "base/error_report.h"
#include "base/vocabulary.h"
#include "db/database.h"
#include "db/file_rows.h"
#include "thumbnail/thumbnail_cache.h"

namespace kolvanet {

namespace {

// The next file still to do above an id. The partial index idx_files_embedding_todo holds exactly
// these rows, so the look-up costs the same whatever else the catalogue holds.
constexpr const char* kNextFiles =
    "SELECT id, file_path, file_type, source_type, file_size, modified_at FROM files INDEXED BY idx_files_embedding_todo\n"
    "WHERE (embedding_status IS NULL OR embedding_status = 'pending')\n"
    "AND file_type IN ('image', 'video')\n"
    "AND id > ?1 ORDER BY id LIMIT 256";
constexpr const char* kStoreDone = "UPDATE files SET embedding = ?1, embedding_status = 'done' WHERE id = ?2";
constexpr const char* kStoreFailed = "UPDATE files SET embedding_status = 'failed' WHERE id = ?1";
constexpr const char* kCountDone = "SELECT COUNT(*) FROM files WHERE embedding_status = 'done'";
constexpr const char* kFindDeleted = "SELECT id FROM files WHERE embedding_status = 'deleted' LIMIT 1";
constexpr int64_t kCheckpointEvery = 100;

struct Pending {
  int64_t id = 0;
  std::string path;
  std::string type;
  std::string source_type;
  int64_t size = 0;
  std::string modified_at;
};

// A folder change this recent may share its time with a change that follows.
constexpr auto kFolderQuiet = std::chrono::seconds(2);

// Only a picture on a local or removable drive is read from its own path; a phone path is relative to
// the phone and a cloud path is a key, and a video needs its thumbnail.
bool readable_in_place(const Pending& f) {
  const auto kind = parse_source_type(f.source_type);
  return f.type == wire_name(FileClass::Image) && kind != SourceType::Phone && kind != SourceType::Cloud &&
         std::filesystem::path(f.path).is_absolute();
}

}  // namespace

EmbeddingWorker::EmbeddingWorker(std::filesystem::path db_file, std::filesystem::path thumbnail_dir,
                                 std::shared_ptr<AiEngine> engine)
    : db_file_(std::move(db_file)), thumbnail_dir_(std::move(thumbnail_dir)), engine_(std::move(engine)) {}

EmbeddingWorker::EmbeddingWorker(std::unique_ptr<Database> db, std::filesystem::path thumbnail_dir,
                                 std::shared_ptr<AiEngine> engine)
    : thumbnail_dir_(std::move(thumbnail_dir)), engine_(std::move(engine)), db_(std::move(db)) {}

EmbeddingWorker::~EmbeddingWorker() = default;

EmbeddingWorker::FolderLook EmbeddingWorker::look_at_thumbnails() const {
  FolderLook look;
  std::error_code ec;
  auto time = std::filesystem::last_write_time(thumbnail_dir_, ec);
  if (ec) {
    look.settled = true;  // no folder: no thumbnail
    return look;
  }
  // Cloud rows' thumbnails arrive in a folder of their own inside the cache: a change there counts too.
  if (const auto cloud = std::filesystem::last_write_time(cloud_thumbnail_dir(thumbnail_dir_), ec); !ec)
    time = std::max(time, cloud);
  look.time = time;
  look.settled = std::filesystem::file_time_type::clock::now() - time > kFolderQuiet;
  return look;
}

Database& EmbeddingWorker::database() {
  if (!db_) db_ = Database::open(db_file_.parent_path());
  return *db_;
}

bool EmbeddingWorker::embed_next_pending_file() {
  Database& db = database();
  const FolderLook folder = look_at_thumbnails();
  int64_t version = 0;
  {
    auto c = db.conn();
    version = c->query_int64_or(0, "PRAGMA data_version");
  }
  // Nothing changed since a walk that found nothing to do: nothing to do.
  if (after_id_ == 0 && idle_version_ == version && idle_folder_.same(folder)) return false;
  if (after_id_ == 0) {
    // A new walk: what it finds stands for the catalogue and the folder as they are now.
    pass_seen_.clear();
    pass_version_ = version;
    pass_folder_ = folder;
  }
  std::vector<Pending> batch;
  size_t next = 0;
  for (;;) {
    if (next == batch.size()) {
      batch.clear();
      next = 0;
      auto c = db.conn();
      auto st = c->prepare(kNextFiles);
      st.bind(1, after_id_);
      while (st.step())
        batch.push_back(Pending{st.int64(0), st.text(1), st.text(2), st.opt_text(3).value_or(""), st.int64(4),
                                st.opt_text(5).value_or("")});
      if (batch.empty()) {
        // The walk is over: the next one starts at 0, unless nothing changes meanwhile. Files that
        // left the to-do rows are forgotten.
        after_id_ = 0;
        for (auto it = waiting_.begin(); it != waiting_.end();)
          it = pass_seen_.count(it->first) ? std::next(it) : waiting_.erase(it);
        idle_version_ = pass_version_;
        idle_folder_ = pass_folder_;
        return false;
      }
    }
    Pending f = std::move(batch[next++]);
    after_id_ = f.id;
    pass_seen_.insert(f.id);
    if (auto w = waiting_.find(f.id); w != waiting_.end() && w->second.size == f.size &&
                                      w->second.modified_at == f.modified_at && w->second.folder.same(folder))
      continue;  // still waiting: neither the file nor the thumbnails changed

    // The picture: a usable cached thumbnail first, else the file itself where it can be read.
    std::optional<Image> picture;
    const auto thumb = thumbnail_cache_path(thumbnail_dir_for(thumbnail_dir_, f.source_type), f.path);
    const bool has_thumb = is_cached_thumbnail_file(thumb);
    if (has_thumb) picture = decode_picture_for_encoder(thumb);
    std::string failure;
    if (!picture) {
      if (readable_in_place(f)) {
        picture = decode_picture_for_encoder(f.path);
        if (!picture) failure = "[ai-scheduler] cannot open file: the picture cannot be read or decoded";
      } else if (has_thumb) {
        failure = "[ai-scheduler] cannot open file: the cached thumbnail does not decode";
      } else {
        waiting_[f.id] = Waiting{f.size, f.modified_at, folder};  // no thumbnail yet: stays to do
        continue;
      }
    }
    waiting_.erase(f.id);
    idle_version_.reset();

    std::vector<float> vector;
    if (picture) {
      try {
        vector = embed_image(*engine_, *picture);
      } catch (const std::exception& e) {
        failure = std::string("[ai-scheduler] encode failed: ") + e.what();
      }
    }

    if (!failure.empty()) {
      {
        auto w = db.write_lock();
        w->prepare(kStoreFailed).bind(1, f.id).run();
      }
      report_error(failure);
      return true;
    }

    bool stored = false;
    {
      auto w = db.write_lock();
      const std::string blob = embedding_to_blob(vector);
      w->prepare(kStoreDone).bind_blob(1, blob.data(), blob.size()).bind(2, f.id).run();
      stored = w->changes() > 0;
    }
    if (!stored) return true;  // the row left the catalogue meanwhile: nothing to index

    if (auto raw = ai_raw_index(*engine_)) ann_index_insert(*raw, f.id, vector, nullptr);
    if (auto whitened = ai_whitened_index(*engine_)) {
      auto params = ai_whiten_params(*engine_);
      ann_index_insert(*whitened, f.id, vector, params.get());
    }

    if (!done_count_) {
      auto c = db.conn();
      done_count_ = c->try_query_int64_or(0, kCountDone);
    } else {
      ++*done_count_;
    }
    if (*done_count_ % kCheckpointEvery == 0) {
      auto w = db.write_lock();
      w->exec("PRAGMA wal_checkpoint(PASSIVE)");
    }
    return true;
  }
}

bool EmbeddingWorker::purge_deleted_file() {
  Database& db = database();
  std::optional<int64_t> id;
  {
    auto c = db.conn();
    id = c->query_int64(kFindDeleted);
  }
  if (!id) return false;
  auto w = db.write_lock();
  Transaction tx(*w);
  remove_file_row(*w, *id);
  tx.commit();
  return true;
}

std::chrono::milliseconds EmbeddingWorker::cycle(const EmbeddingWorkerTiming& timing) {
  if (!engine_->ready.load()) return timing.not_ready;
  if (engine_->yield_to.any()) return timing.yielding;
  std::chrono::milliseconds wait{0};
  try {
    if (embed_next_pending_file()) return timing.after_file;
    wait = timing.idle;
  } catch (const std::exception& e) {
    report_error(std::string("[ai-scheduler] process error: ") + e.what());
    db_.reset();  // a failed open or a broken connection is tried afresh
    wait = timing.after_error;
  }
  std::this_thread::sleep_for(wait);
  try {
    if (purge_deleted_file()) return timing.after_purge;
  } catch (const std::exception&) {
  }
  return std::chrono::milliseconds{0};
}

void EmbeddingWorker::run(const EmbeddingWorkerTiming& timing) {
  for (;;) {
    auto wait = cycle(timing);
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
  }
}

void start_ai_scheduler(const std::filesystem::path& db_file, const std::filesystem::path& thumbnail_dir,
                        std::shared_ptr<AiEngine> engine) {
  auto worker = std::make_shared<EmbeddingWorker>(db_file, thumbnail_dir, std::move(engine));
  try {
    start_service_thread("ai-scheduler", "ai-scheduler", [worker] { worker->run(); });
  } catch (const std::system_error&) {
    throw std::runtime_error("spawn ai-scheduler");
  }
}

}  // namespace kolvanet
