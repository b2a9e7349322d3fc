/*
 * Makes thumbnails of files on a phone by two routes that share the device. Requested jobs enter
 * the lane; the first one gives its caller a drain function, which works through the queue and
 * drops the priority flag once it is empty. The videos of a scan go through a worker loop that
 * takes the device lock for one file at a time and backs off while that flag is set. Both routes
 * start from the head of a file, and only requested jobs may go on to read it whole.
 */
#include "phone/phone_thumbnails.h"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <thread>

#include "base/background.h"
#include "base/error_report.h"
#include "base/file_class.h"
#include "base/unicode_case.h"
#include "db/database.h"
#include "indexer/video_time.h"
#include "phone/phone_access.h"
#include "phone/phone_paths.h"
#include "phone/phone_state.h"
#include "phone/phone_walk.h"
#include "thumbnail/exif_preview.h"
#include "thumbnail/thumbnail_builders.h"
#include "thumbnail/thumbnail_state.h"
#include "thumbnail/video_thumbnails.h"

namespace kolvanet {
namespace {

// Clears the in-flight mark when the job's scope ends, by early return or exception too. It holds
// references, so the job must outlive it.
struct InFlightRelease {
  const AppHandle& app;
  const std::string& path;
  ~InFlightRelease() { clear_thumbnail_in_flight(app, path); }
};

std::optional<std::filesystem::path> frame_from_bytes(const std::string& bytes, const PhoneThumbnailJob& job) {
  return video_thumbnail_from_memory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), job.file_path,
                                     job.manager.cache_dir, job.manager.edge);
}

// A picture: the embedded preview of its first 256 KiB, else the whole file (capped) decoded.
std::optional<std::filesystem::path> picture_thumbnail(const PhoneThumbnailJob& job, const std::string& phone_path) {
  std::optional<std::string> head;
  {
    std::lock_guard hold(phone_state(job.app).device_lock);
    head = read_phone_file_head(job.app, job.device_id, phone_path, kPhoneExifHeadBytes);
  }
  if (!head || head->empty()) return std::nullopt;
  if (auto preview = upright_preview(*head))
    if (auto file = store_thumbnail_bytes(job.manager, job.file_path, *preview)) return file;
  // A head of 100,000 bytes is reused only if the phone also reports a size of 100,000; otherwise
  // the file is read again, up to the cap.
  std::optional<std::string> whole;
  {
    std::lock_guard hold(phone_state(job.app).device_lock);
    // A head shorter than asked is the whole file only when the file is that long (a device may
    // deliver less than asked).
    if (head->size() < kPhoneExifHeadBytes && phone_file_size(job.app, job.device_id, phone_path) == head->size())
      whole = std::move(head);
    else
      whole = read_phone_file(job.app, job.device_id, phone_path, kPhonePictureWholeCap);
  }
  if (!whole || whole->empty()) return std::nullopt;
  return thumbnail_from_bytes(job.manager, job.file_path, *whole);
}

// A video: a frame of its first 512 KiB, else of the whole file when it holds at most 200 MiB.
std::optional<std::filesystem::path> video_thumbnail(const PhoneThumbnailJob& job, const std::string& phone_path) {
  std::optional<std::string> head;
  {
    std::lock_guard hold(phone_state(job.app).device_lock);
    head = read_phone_file_head(job.app, job.device_id, phone_path, kPhoneVideoHeadBytes);
  }
  if (head && !head->empty())
    if (auto file = frame_from_bytes(*head, job)) return file;
  std::optional<std::string> whole;
  {
    std::lock_guard hold(phone_state(job.app).device_lock);
    // A 300 KiB video whose full head gave no frame stops here, since a second read would bring
    // the same bytes. An unknown size also stops, because the cap cannot be checked.
    auto size = phone_file_size(job.app, job.device_id, phone_path);
    if (!size || *size > kPhoneVideoWholeCap) return std::nullopt;
    if (head && head->size() == *size) return std::nullopt;  // the head was the whole file
    whole = read_phone_file(job.app, job.device_id, phone_path, kPhoneVideoWholeCap);
  }
  if (!whole || whole->empty()) return std::nullopt;
  return frame_from_bytes(*whole, job);
}

}  // namespace

std::unique_lock<std::mutex> take_phone_for_background(const AppHandle& app) {
  PhoneState& phones = phone_state(app);
  for (;;) {
    while (phones.priority.load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A job may raise the priority while this thread waits for the lock, so the flag is tested
    // again. If it is set, the lock is released at the end of the pass and the wait starts over.
    std::unique_lock hold(phones.device_lock);
    if (!phones.priority.load()) return hold;
  }
}

bool is_phone_video_path(std::string_view path) {
  // The end of the whole path, not the name's extension: a file named only ".mp4" is a video here.
  const std::string lower = lower_ascii(path);
  for (const auto& row : extension_classes()) {
    if (!row.on_phone || row.file_class != FileClass::Video) continue;
    // One more than the extension, for the dot: with "mp4" n is 4, and in "clip.mp4" the character
    // at 8 - 4 is the dot.
    const size_t n = row.extension.size() + 1;
    if (lower.size() >= n && lower[lower.size() - n] == '.' && lower.ends_with(row.extension)) return true;
  }
  return false;
}

void phone_thumbnail_job(const PhoneThumbnailJob& job) {
  InFlightRelease release{job.app, job.file_path};
  if (thumbnail_jobs_paused(job.app)) return;
  // When the ready event reports false for a cached file, the job goes on and makes the thumbnail
  // again.
  if (auto cached = cached_thumbnail(job.manager, job.file_path))
    if (emit_thumbnail_ready(job.app, job.file_path, *cached)) return;
  const std::string phone_path = phone_path_of(job.device_id, job.file_path);
  std::optional<std::filesystem::path> made;
  if (is_phone_video_path(phone_path)) {
    made = video_thumbnail(job, phone_path);
  } else {
    // Only pictures are read whole; a document or a song on the phone is never fetched for a thumbnail.
    auto slash = phone_path.rfind('/');
    if (phone_file_class(slash == std::string::npos ? phone_path : phone_path.substr(slash + 1)) != FileClass::Image)
      return;
    made = picture_thumbnail(job, phone_path);
  }
  if (made) emit_thumbnail_ready(job.app, job.file_path, *made);
}

namespace {

// Works through the lane until it is empty, on one pool thread.
void drain_phone_lane(PhoneState& phones) {
  PhoneState::Lane& l = phones.lane;
  for (;;) {
    std::optional<std::pair<PhoneThumbnailJob, std::shared_ptr<BackgroundJob>>> next;
    {
      std::lock_guard lock(l.mutex);
      if (l.queue.empty()) {
        // Cleared under the same lock as the empty test. A job queued at that moment is either
        // seen by this drain or finds draining false and starts a new one; it cannot be left
        // without a runner.
        l.draining = false;
        phones.priority.store(false);
        return;
      }
      next.emplace(std::move(l.queue.front()));
      l.queue.pop_front();
    }
    // An exception leaving this loop would keep draining and priority set: later jobs would queue
    // with no thread to run them, and background reads would wait on.
    try {
      phone_thumbnail_job(next->first);
    } catch (const std::exception& e) {
      report_error(std::string("[thumb] phone job failed: ") + e.what());
    } catch (...) {
      report_error("[thumb] phone job failed");
    }
  }
}

}  // namespace

// A non-empty result has to be run, because draining and priority are already set when it is
// returned. The function holds the shared state, which therefore lives until the drain ends.
std::function<void()> queue_phone_thumbnail_job(const PhoneThumbnailJob& job) {
  auto phones = job.app.registry().obtain<PhoneState>();
  PhoneState::Lane& l = phones->lane;
  std::lock_guard lock(l.mutex);
  l.queue.emplace_back(job, std::make_shared<BackgroundJob>());
  if (l.draining) return {};
  l.draining = true;
  phones->priority.store(true);
  return [phones] { drain_phone_lane(*phones); };
}

void phone_thumbnail_worker(const AppHandle& app, const std::string& device_id, const std::vector<PhoneVideo>& videos,
                            const std::string& source, const std::filesystem::path& data_dir) {
  std::shared_ptr<PhoneConnection> phone;
  try {
    phone = open_phone(app, device_id);
  } catch (const std::exception&) {
    return;
  }
  auto manager = app.state<ThumbnailManager>();
  std::unique_ptr<Database> db;
  try {
    db = Database::open(data_dir);
  } catch (const std::exception&) {
    // Thumbnails are still made; capture times are not stored.
  }
  const uint64_t n = videos.size();
  for (uint64_t i = 0; i < n; ++i) {
    const PhoneVideo& v = videos[i];
    std::optional<std::string> head;
    {
      // The hold ends with this block, so parsing and decoding leave the phone free for other
      // reads.
      auto hold = take_phone_for_background(app);
      head = phone->read_head(v.object_id, kPhoneVideoHeadBytes);
    }
    if (head && !head->empty()) {
      if (db) {
        if (auto taken = parse_mvhd_creation_time(*head)) {
          try {
            auto w = db->write_lock();
            // The row is built from the files table, so a video whose row has gone in the meantime
            // writes nothing.
            w->execute(
                "INSERT OR REPLACE INTO exif_data (file_id, taken_at) SELECT id, ?3 FROM files "
                "WHERE file_path = ?1 AND source = ?2 AND device_id = ?4",
                v.path, source, *taken, device_id);
          } catch (const std::exception&) {
          }
        }
      }
      if (manager)
        video_thumbnail_from_memory(reinterpret_cast<const uint8_t*>(head->data()), head->size(), v.path,
                                    manager->cache_dir, manager->edge);
    }
    // Sent for unreadable videos too, so the count still reaches n.
    app.emit("phone-scan:thumb-progress", PhoneScanProgress{i + 1, n});
  }
}

}  // namespace kolvanet
