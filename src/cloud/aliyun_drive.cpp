#include "cloud/aliyun_drive.h"

#include "base/vocabulary.h"
#include "cloud/aliyun_client.h"
#include "cloud/cloud_index.h"
#include "cloud/cloud_state.h"
#include "cloud/cloud_thumbnails.h"
#include "cloud/credentials.h"

#include <map>
#include <mutex>

namespace kolvanet {

namespace {

constexpr size_t kRotatedKept = 16;  // rotated tokens remembered (CloudState::rotated)

// The newest token a chain of checks starting at `token` led to; the chain is forgotten.
std::string take_newest(CloudState& cloud, const std::string& host, std::string token) {
  std::lock_guard lock(cloud.rotated_mutex);
  for (size_t hops = 0; hops <= kRotatedKept; ++hops) {
    auto it = cloud.rotated.find({host, token});
    if (it == cloud.rotated.end()) break;
    token = it->second;
    cloud.rotated.erase(it);
  }
  return token;
}

}  // namespace

void verify_ali_token(const AppHandle& app, Database& db, const std::string& token) {
  const std::string host = load_cloud_endpoints(db).ali_auth_host;
  AliToken t = ali_refresh_access_token(*cloud_http_client(app), host, token);
  if (!t.refresh_token || t.refresh_token->empty() || *t.refresh_token == token) return;
  if (read_credential(db, kAliTokenKey) == token) {
    save_credential(db, kAliTokenKey, *t.refresh_token);
    return;
  }
  auto& cloud = app.shared<CloudState>();
  std::lock_guard lock(cloud.rotated_mutex);
  if (cloud.rotated.size() >= kRotatedKept) cloud.rotated.clear();
  cloud.rotated[{host, token}] = *t.refresh_token;
}

void save_ali_token(const AppHandle& app, Database& db, const std::string& token) {
  save_credential(db, kAliTokenKey, take_newest(app.shared<CloudState>(), load_cloud_endpoints(db).ali_auth_host, token));
}

CloudRunOutcome index_ali_files(const AppHandle& app, Database& db, const ThumbnailManager& local_thumbnails,
                                const CloudStopMark& stop) {
  // Cloud thumbnails are cached apart from local ones.
  const ThumbnailManager thumbnails(cloud_thumbnail_dir(local_thumbnails.cache_dir));
  auto token = read_credential(db, kAliTokenKey);
  if (!token) throw CommandError(kNoAliTokenText);
  const std::string source(kAliSource);
  emit_cloud_progress(app, 0, 0, kWalkingPhase);

  // The provider may retire a refresh token once it has issued the next, so every rotated token is
  // stored at once, even when the run was stopped meanwhile (clearing the drive's rows keeps its
  // login), but only in place of the token this run holds.
  auto held = std::make_shared<std::string>(*token);
  AliSession session(cloud_http_client(app), load_cloud_endpoints(db), *token, [&db, held](const std::string& newest) {
    try {
      auto w = db.write_lock();
      replace_credential(*w, kAliTokenKey, *held, newest);
      *held = newest;
    } catch (const DbError&) {
      // Stored again with the scan time at the end, or at the next rotation.
    }
  });
  session.pace().stop_when([stop] { return stop.stopped(); });
  const StoredRows stored = read_cloud_rows(db, source);
  CloudListing listing = ali_list_drive(session);

  CloudIndexSpec spec;
  spec.source = source;
  spec.mark = kAliKeyMark;
  spec.file_type = ali_file_type;
  spec.thumbnails = &thumbnails;
  auto changes = write_cloud_listing(db, app, spec, listing, stored, stop);

  auto jobs = cloud_thumb_jobs(listing, {"image", "video"}, kAliKeyMark);
  if (!jobs.empty()) {
    drop_changed_thumbnails(changes, thumbnails);
    start_cloud_thumbnails(
        std::move(jobs), app, thumbnails,
        [http = session.http_handle(), endpoints = session.endpoints()](const std::string& url) {
          return ali_fetch_thumb(*http, endpoints, url);
        },
        stop);
  }
  write_final_keys(db, source, kAliTokenKey, session.refresh_token(), stop);
  return {changes.size(), listing.failed_parts, listing.skipped_entries};
}

}  // namespace kolvanet
