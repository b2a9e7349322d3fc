/*
 * Takes thumbnail jobs in order through cache check, fetch, store and event on a background
 * thread; a job that fails at one step gives way to the next.
 */
#include "cloud/cloud_thumbnails.h"

#include "base/background.h"
#include "platform/base64.h"
#include "thumbnail/thumbnail_requests.h"

namespace kolvanet {

void cloud_thumbnail_worker(const std::vector<CloudThumbJob>& jobs, const AppHandle& app,
                            const ThumbnailManager& thumbnails, const CloudThumbFetcher& fetch,
                            const CloudStopMark* stop) {
  for (const auto& job : jobs) {
    // Spares a fetch after a removal; the check made together with the store decides, since a
    // removal can also come during the fetch.
    if (stop && stop->stopped()) return;
    if (cached_thumbnail(thumbnails, job.file_path)) continue;
    auto bytes = fetch(job.url);
    if (!bytes) continue;
    bool stored = false;
    // Carries the store's result out, because unless_stopped answers whether the store ran, not
    // whether it succeeded.
    auto store = [&] { stored = store_thumbnail_bytes(thumbnails, job.file_path, *bytes).has_value(); };
    // A removal of the drive's data waits for a store under way and removes what it stored.
    if (stop) {
      if (!stop->unless_stopped(store)) return;
    } else {
      store();
    }
    if (!stored) continue;
    app.emit("thumbnail:ready", ThumbnailReady{job.file_path, encode_base64(*bytes)});
  }
}

void start_cloud_thumbnails(std::vector<CloudThumbJob> jobs, AppHandle app, ThumbnailManager thumbnails,
                            CloudThumbFetcher fetch, CloudStopMark stop) {
  // The closure owns what the worker takes by reference or pointer.
  start_background("cloud", "cloud-thumbs",
                   [jobs = std::move(jobs), app = std::move(app), thumbnails = std::move(thumbnails),
                    fetch = std::move(fetch),
                    stop = std::move(stop)] { cloud_thumbnail_worker(jobs, app, thumbnails, fetch, &stop); });
}

}  // namespace kolvanet
