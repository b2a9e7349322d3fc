/*
 * Passes each thumbnail request of a scan on to the shared thumbnail functions together with the
 * one cache folder fixed at construction, so pictures, videos and removals all work on the same
 * folder.
 */
#include "indexer/scan_thumbnails.h"

#include "thumbnail/thumbnail_builders.h"
#include "thumbnail/thumbnail_cache.h"

namespace kolvanet {

void CacheScanThumbnails::picture(const std::string& path) {
  build_thumbnail_for_scan(path, ScanThumbnailKind::Picture, cache_dir_);
}

void CacheScanThumbnails::picture_from_head(const std::string& path, std::string_view head) {
  exif_thumbnail_to_cache(path, cache_dir_, head);
}

void CacheScanThumbnails::video(const std::string& path) {
  build_thumbnail_for_scan(path, ScanThumbnailKind::RemovableVideo, cache_dir_);
}

void CacheScanThumbnails::remove(const std::string& path) { remove_cached_thumbnail(path, cache_dir_); }

}  // namespace kolvanet
