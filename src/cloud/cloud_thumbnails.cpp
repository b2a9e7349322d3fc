#include "cloud/cloud_thumbnails.h"

#include "base/background.h"
#include "platform/base64.h"
#include "thumbnail/thumbnail_requests.h"

namespace kolvanet {

void cloud_thumbnail_worker(const std::vector<CloudThumbJob>& jobs, const AppHandle& app,
                            const ThumbnailManager& thumbnails, const CloudThumbFetcher& fetch) {
  for (const auto& job : jobs) {
    if (cached_thumbnail(thumbnails, job.file_path)) continue;
    auto bytes = fetch(job.url);
    if (!bytes) continue;
    if (!store_thumbnail_bytes(thumbnails, job.file_path, *bytes)) continue;
    app.emit("thumbnail:ready", ThumbnailReady{job.file_path, encode_base64(*bytes)});
  }
}

void start_cloud_thumbnails(std::vector<CloudThumbJob> jobs, AppHandle app, ThumbnailManager thumbnails,
                            CloudThumbFetcher fetch) {
  start_background("cloud", "cloud-thumbs",
                   [jobs = std::move(jobs), app = std::move(app), thumbnails = std::move(thumbnails),
                    fetch = std::move(fetch)] { cloud_thumbnail_worker(jobs, app, thumbnails, fetch); });
}

}  // namespace kolvanet
