/*
 * Serves the Baidu Pan commands, each through a client built from the application's shared HTTP
 * client and the configured host. Quota and listing pass one request's answer on. The index run is
 * ordered: it reads the stored rows, walks the drive with their keys at hand, writes the
 * differences, and only then stores the cookie, refreshes thumbnails and records the scan time. A
 * failure that throws earlier therefore leaves the cookie and scan time untouched.
 */
#include "cloud/baidu_pan.h"

#include "base/vocabulary.h"
#include "cloud/baidu_client.h"
#include "cloud/cloud_http.h"
#include "cloud/cloud_index.h"
#include "cloud/cloud_thumbnails.h"
#include "cloud/credentials.h"

namespace kolvanet {

namespace {

BaiduClient client_for(const AppHandle& app, Database& db) {
  return BaiduClient{cloud_http_client(app), load_cloud_endpoints(db).baidu_host};
}

}  // namespace

std::string baidu_file_type(const std::string& mime_type) {
  // Without a "/" find gives npos and substr keeps the whole text, so a bare "image" stays
  // "image"; "application/pdf" gives "application" and so "other".
  std::string top = mime_type.substr(0, mime_type.find('/'));
  if (top == "image" || top == "video" || top == "audio" || top == "document") return top;
  return "other";
}

std::vector<uint64_t> get_baidu_quota(const AppHandle& app, Database& db, const std::string& cookie) {
  auto [total, used] = baidu_get_quota(client_for(app, db), cookie);
  return {total, used};
}

std::vector<CloudFile> list_baidu_files(const AppHandle& app, Database& db, const std::string& cookie, const std::optional<std::string>& dir,
                                        std::optional<uint32_t> page) {
  return baidu_list_dir(client_for(app, db), cookie, dir.value_or("/"), page.value_or(0)).files;
}

CloudRunOutcome index_baidu_files(const AppHandle& app, Database& db, const ThumbnailManager& local_thumbnails,
                                  const std::string& cookie, const CloudStopMark& stop) {
  // Cloud thumbnails are cached apart from local ones.
  const ThumbnailManager thumbnails(cloud_thumbnail_dir(local_thumbnails.cache_dir));
  BaiduClient client = client_for(app, db);
  // Set before the walk, which takes no stop mark of its own; the callback holds a copy of the
  // mark.
  client.pace->stop_when([stop] { return stop.stopped(); });
  const std::string source(kBaiduSource);
  emit_cloud_progress(app, 0, 0, kWalkingPhase);

  // The stored rows first: the walk confirms the end of a folder whose short last page would remove one.
  const StoredRows stored = read_cloud_rows(db, source);
  const StoredKeys keys = stored_keys(stored, kBaiduKeyMark);
  CloudListing listing;
  listing.entries = baidu_walk_dir(client, cookie, "/", 0, listing, &keys);

  CloudIndexSpec spec;
  spec.source = source;
  spec.mark = kBaiduKeyMark;
  spec.file_type = [](const CloudFile& f) { return baidu_file_type(f.mime_type); };
  spec.thumbnails = &thumbnails;
  auto changes = write_cloud_listing(db, app, spec, listing, stored, stop);

  store_final_credential(db, kBaiduCookieKey, cookie, stop);
  auto jobs = cloud_thumb_jobs(listing, {"image/", "video/"}, kBaiduKeyMark);
  // Old pictures go before the fetches start, or a freshly fetched one could be deleted.
  drop_changed_thumbnails(changes, thumbnails);
  start_cloud_thumbnails(
      std::move(jobs), app, thumbnails, [client](const std::string& url) { return baidu_fetch_thumb(client, url); },
      stop);
  record_cloud_scan_time(db, source, stop);
  return {changes.size(), listing.failed_parts, listing.skipped_entries};
}

}  // namespace kolvanet
