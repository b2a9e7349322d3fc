#include "indexer/scan_thumbnails.h"

#include "thumbnail/thumbnail_builders.h"
#include "thumbnail/thumbnail_cache.h"

namespace kolvanet {

void CacheScanThumbnails::picture(const std::string& path) {
  build_thumbnail_for_scan(path, ScanThumbnailKind::Picture, cache_dir_);
}

void CacheScanThumbnails::video(const std::string& path) {
  build_thumbnail_for_scan(path, ScanThumbnailKind::RemovableVideo, cache_dir_);
}

void CacheScanThumbnails::remove(const std::string& path) { remove_cached_thumbnail(path, cache_dir_); }

}  // namespace kolvanet
