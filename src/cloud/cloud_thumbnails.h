#pragma once
// Thumbnails of cloud pictures and videos: after an index run one background thread fetches, one job
// after another, every thumbnail that is not cached yet, stores the bytes as they came in the
// thumbnail cache under the file's catalogue path and announces it with "thumbnail:ready". It stops,
// storing nothing more, once the user removed the drive's data.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "cloud/cloud_file.h"
#include "cloud/cloud_state.h"
#include "thumbnail/thumbnail_cache.h"

namespace kolvanet {

// Fetches one thumbnail address: the bytes, or none.
using CloudThumbFetcher = std::function<std::optional<std::string>(const std::string& url)>;

// The body of the thread: skips cached files, fetches, stores, emits. Every failure skips the job;
// with a stop mark, the worker ends once it says stopped.
void cloud_thumbnail_worker(const std::vector<CloudThumbJob>& jobs, const AppHandle& app,
                            const ThumbnailManager& thumbnails, const CloudThumbFetcher& fetch,
                            const CloudStopMark* stop = nullptr);

// Starts the worker on a counted background thread; the caller does not wait.
void start_cloud_thumbnails(std::vector<CloudThumbJob> jobs, AppHandle app, ThumbnailManager thumbnails,
                            CloudThumbFetcher fetch, CloudStopMark stop);

}  // namespace kolvanet
