#pragma once
// The index run shared by the three drives: compare a drive's listing with the catalogue rows of its
// source, delete the rows of vanished files (never below a part of the listing that failed), write new
// and changed rows in transactions of at most 500 with the name index kept in step, and announce the
// progress with "cloud-index:progress" / "cloud-index:done". The provider's command obtains the
// credential and the listing before, and handles thumbnails and its final keys after.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "cloud/cloud_file.h"
#include "db/database.h"

namespace kolvanet {

struct ThumbnailManager;

// One new or changed file to write.
struct ChangeRecord {
  std::string file_path;
  std::string file_name;
  uint64_t file_size = 0;
  std::string file_type;
  std::string modified_at;
};

struct CloudIndexSpec {
  std::string source;  // "百度网盘", "阿里云盘", "腾讯微云"
  std::function<std::string(const CloudFile&)> file_type;
  // The cache whose thumbnails of deleted rows are removed; none for drives without thumbnails.
  const ThumbnailManager* thumbnails = nullptr;
};

inline constexpr size_t kCloudBatch = 500;

void emit_cloud_progress(const AppHandle& app, uint64_t current, uint64_t total, const std::string& phase);

// Starts an index run of a drive on a background thread and returns at once. Only one run of a drive
// goes at a time: a second is refused with CommandError "<source>正在索引中，请等待本次索引结束". The run
// ends with "cloud-index:done": the outcome of `run`, or the text of its exception (nothing deleted).
void start_cloud_run(const AppHandle& app, const std::string& source, std::function<CloudRunOutcome()> run);

// The done payload of a run that answered `outcome`, and of one that failed with `error`.
CloudIndexDone cloud_done(const std::string& source, const CloudRunOutcome& outcome);
CloudIndexDone cloud_failed(const std::string& source, const std::string& error);

// Writes a listing into the catalogue (the steps after the walk, before "cloud-index:done") and
// answers the change records. An empty listing after a failed part is refused
// with that failure's text before anything changes. Throws CommandError with the database's text when
// the stored rows cannot be read or a batch cannot be committed (earlier batches stay).
std::vector<ChangeRecord> write_cloud_listing(Database& db, const AppHandle& app, const CloudIndexSpec& spec,
                                              const CloudListing& listing);

// Thumbnail jobs in listing order: files (not folders) whose mime_type starts with one of the
// prefixes and whose key has an address in the map.
std::vector<CloudThumbJob> cloud_thumb_jobs(const CloudListing& listing, const std::vector<std::string>& prefixes);

// Removes the cached thumbnails of changed pictures and videos, so that they are fetched again.
void drop_changed_thumbnails(const std::vector<ChangeRecord>& changes, const ThumbnailManager& thumbnails);

// Under one hold of the write lock: the credential (sealed), when given, then last_scan_<source> =
// datetime('now'). Failures of the two statements are ignored.
void write_final_keys(Database& db, const std::string& source, const char* credential_key,
                      const std::optional<std::string>& credential);

// The two keys each under a hold of its own (Baidu Pan stores its cookie before the thumbnail step).
void store_final_credential(Database& db, const char* credential_key, const std::string& credential);
void record_cloud_scan_time(Database& db, const std::string& source);

}  // namespace kolvanet
