#pragma once
// The scans' thumbnails, made in the thumbnail cache folder.
#include <filesystem>

#include "indexer/file_scanner.h"

namespace kolvanet {

class CacheScanThumbnails : public ScanThumbnails {
 public:
  explicit CacheScanThumbnails(std::filesystem::path cache_dir) : cache_dir_(std::move(cache_dir)) {}
  void picture(const std::string& path) override;
  void picture_from_head(const std::string& path, std::string_view head) override;
  void video(const std::string& path) override;
  void remove(const std::string& path) override;

 private:
  std::filesystem::path cache_dir_;
};

}  // namespace kolvanet
