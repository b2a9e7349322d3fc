#pragma once
// The index run shared by the three drives: compare a drive's listing with the catalogue rows of its
// source, delete the rows of vanished files (never below a part of the listing that failed or left an
// entry out), write new and changed rows in transactions of at most 500 with the name index kept in
// step, and announce the progress with "cloud-index:progress" / "cloud-index:done". Rows live in the
// drive's own key space (cloud_catalogue_path). The provider's command obtains the credential, the
// stored rows and the listing before, and handles thumbnails and its final keys after; every write
// goes through the run's CloudStopMark, so nothing lands after the user removed the drive's data.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/app_handle.h"
#include "cloud/cloud_file.h"
#include "cloud/cloud_state.h"
#include "db/database.h"

namespace kolvanet {

struct ThumbnailManager;

// One new or changed file to write.
struct ChangeRecord {
  std::string file_path;  // the catalogue path: the key behind its drive's mark
  std::string file_name;
  uint64_t file_size = 0;
  std::string file_type;
  std::string modified_at;
};

struct CloudIndexSpec {
  std::string source;     // "百度网盘", "阿里云盘", "腾讯微云"
  std::string_view mark;  // the drive's key mark
  std::function<std::string(const CloudFile&)> file_type;
  // The cache whose thumbnails of deleted rows are removed; none for drives without thumbnails.
  const ThumbnailManager* thumbnails = nullptr;
};

inline constexpr size_t kCloudBatch = 500;

void emit_cloud_progress(const AppHandle& app, uint64_t current, uint64_t total, const std::string& phase);

// Starts an index run of a drive on a background thread and returns at once. Only one run of a drive
// goes at a time: a second is refused with CommandError "<source>正在索引中，请等待本次索引结束". The run
// ends with "cloud-index:done": the outcome of `run`, or the text of its exception (nothing deleted).
// `run` is given the run's stop mark.
void start_cloud_run(const AppHandle& app, const std::string& source,
                     std::function<CloudRunOutcome(const CloudStopMark&)> run);

// The done payload of a run that answered `outcome`, and of one that failed with `error`.
CloudIndexDone cloud_done(const std::string& source, const CloudRunOutcome& outcome);
CloudIndexDone cloud_failed(const std::string& source, const std::string& error);

// The catalogue rows of a drive, catalogue path → modified_at (a row without a time is left out), read
// before the walk. Throws CommandError with the database's text.
using StoredRows = std::unordered_map<std::string, std::string>;
StoredRows read_cloud_rows(Database& db, const std::string& source);
// Their provider keys.
StoredKeys stored_keys(const StoredRows& rows, std::string_view mark);

// Writes a listing into the catalogue (the steps after the walk, before "cloud-index:done") and
// answers the change records. An empty listing after a failed part is refused with that failure's text
// before anything changes. Throws CommandError with the database's text when a batch cannot be
// committed (earlier batches stay), CloudRunStopped once the drive's data was removed.
std::vector<ChangeRecord> write_cloud_listing(Database& db, const AppHandle& app, const CloudIndexSpec& spec,
                                              const CloudListing& listing, const StoredRows& stored,
                                              const CloudStopMark& stop);

// Thumbnail jobs in listing order: files (not folders) whose mime_type starts with one of the
// prefixes and whose key has an address in the map; each job names the catalogue path.
std::vector<CloudThumbJob> cloud_thumb_jobs(const CloudListing& listing, const std::vector<std::string>& prefixes,
                                            std::string_view mark);

// Removes the cached thumbnails of changed pictures and videos, so that they are fetched again.
void drop_changed_thumbnails(const std::vector<ChangeRecord>& changes, const ThumbnailManager& thumbnails);

// Under one hold of the write lock: the credential (sealed), when given, then last_scan_<source> =
// datetime('now'). Failures of the two statements are ignored; nothing is written once stopped.
void write_final_keys(Database& db, const std::string& source, const char* credential_key,
                      const std::optional<std::string>& credential, const CloudStopMark& stop);

// The two keys each under a hold of its own (Baidu Pan stores its cookie before the thumbnail step).
void store_final_credential(Database& db, const char* credential_key, const std::string& credential,
                            const CloudStopMark& stop);
void record_cloud_scan_time(Database& db, const std::string& source, const CloudStopMark& stop);

// Cloud rows written before the drives had a key space of their own, moved into it: their paths get
// their drive's mark (ids, tags and embeddings stay), their cached thumbnails in `cloud_thumbnails`
// are renamed to match, and the name index follows. A path already taken keeps the row where it was
// (its next run replaces it). Answers the rows moved; reads one index range per drive when there is
// nothing to move. Run at start-up.
uint64_t move_cloud_rows_to_their_key_space(Database& db, const std::filesystem::path& cloud_thumbnails);

}  // namespace kolvanet
