#pragma once
#include <functional>
// Thumbnails of phone files. The page's requests run as interactive jobs in one lane of the thumbnail
// pool (a slow phone never holds more than one pool thread, so thumbnails of local files are never
// starved); after a scan, a background worker makes the thumbnails of the new or changed videos and
// stores their capture times. Interactive jobs go first: while one waits or runs, the application's
// PhoneState::priority is set and background phone reads wait before their next file. Every read of a
// phone file holds PhoneState::device_lock; decoding happens outside it.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "thumbnail/thumbnail_requests.h"

namespace kolvanet {

inline constexpr uint64_t kPhoneExifHeadBytes = 262'144;        // read for EXIF and the embedded preview
inline constexpr uint64_t kPhoneVideoHeadBytes = 524'288;       // read for a video's frame and capture time
inline constexpr uint64_t kPhoneVideoWholeCap = 209'715'200;    // largest video fetched whole on request
inline constexpr uint64_t kPhonePictureWholeCap = 64ull << 20;  // largest picture fetched whole on request

// For background phone reads: waits while an interactive job has the phone's priority, then holds
// PhoneState::device_lock for one file.
std::unique_lock<std::mutex> take_phone_for_background(const AppHandle& app);

// True when the path ends, ASCII case ignored, in a dot and the extension of a phone video class
// (.mp4 .avi .mov .mkv .wmv .flv .webm).
bool is_phone_video_path(std::string_view path);

// Makes (or finds) the thumbnail of one phone file and emits "thumbnail:ready" when there is one;
// never "thumbnail:unavailable". Always clears the path's in-flight mark.
void phone_thumbnail_job(const PhoneThumbnailJob& job);
// The runner given to the thumbnail requests: queues the job in the phone lane in request order and
// answers the lane's drain for one pool thread when none is at it yet (else nothing).
std::function<void()> queue_phone_thumbnail_job(const PhoneThumbnailJob& job);

struct PhoneVideo {
  std::string path;  // catalogue path
  std::string object_id;
};
// The background worker over the videos of one scan: per video one read of its head, the capture
// time into exif_data and a frame as the cached thumbnail; "phone-scan:thumb-progress" after each.
// Ends at once, silently, when the phone cannot be opened.
void phone_thumbnail_worker(const AppHandle& app, const std::string& device_id, const std::vector<PhoneVideo>& videos,
                            const std::string& source, const std::filesystem::path& data_dir);

}  // namespace kolvanet
