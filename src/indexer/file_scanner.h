#pragma once
// Walking a drive into the catalogue: the full scan, which adds every file not yet catalogued, and
// the incremental rescan, which writes only what changed and deletes the rows of vanished files.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.h"
#include "base/vocabulary.h"
#include "db/database.h"
#include "indexer/exif.h"
#include "indexer/video_time.h"
#include "platform/file_walker.h"

namespace kolvanet {

// One scanned file waiting to be written.
struct ScannedFile {
  std::string file_path;
  std::string file_name;
  uint64_t file_size = 0;
  FileClass file_class = FileClass::Other;  // written as its wire name
  std::string modified_at;
  std::optional<ExifInfo> exif;
};

// What a scan asks of the thumbnail cache. The default does nothing.
class ScanThumbnails {
 public:
  virtual ~ScanThumbnails() = default;
  // A picture's embedded preview into the cache.
  virtual void picture(const std::string& path) { (void)path; }
  // The same when the scan has read the picture's head (its first kPreviewHeadBytes or fewer).
  virtual void picture_from_head(const std::string& path, std::string_view head) {
    (void)head;
    picture(path);
  }
  // A video frame into the cache (removable drives).
  virtual void video(const std::string& path) { (void)path; }
  // Removes the cached thumbnail of a catalogue path.
  virtual void remove(const std::string& path) { (void)path; }
};

struct ScanContext {
  Database& db;
  std::filesystem::path root;
  std::string source;       // the display name written into every row, such as "D盘"
  std::string source_type;  // wire_name(SourceType::Local) or (SourceType::Usb); empty for other drives
  ScanThumbnails& thumbnails;
  const FileWalker& walker = default_file_walker();
  // The application's request to stop scans of removable drives (ScanState::abort); none: never.
  const std::atomic<bool>* abort = nullptr;

  bool abort_asked() const { return abort && abort->load(); }
};

inline constexpr size_t kScanBatchSize = 500;
// Rows a first scan adds with the secondary indexes in place before it defers them (at least; and at
// least a quarter of the rows the catalogue held when it started).
inline constexpr size_t kBulkScanRows = 1000;

// Full scan. Emits "scan:progress" {files_found} every 100 files. A removable-drive scan stopped by
// its abort request answers the number of records it had written. Throws on a failed batch write.
uint64_t scan_directory(const ScanContext& ctx, const AppHandle& app);

// Incremental rescan: answers rows written plus rows deleted. Rows under a folder that could not be
// read are kept; a root that is gone or could not be listed fails the rescan before anything is
// deleted. Throws on failure.
uint64_t rescan_directory(const ScanContext& ctx);

// Writes one batch in one transaction (insert-or-ignore of the files rows, then their EXIF rows).
void write_scan_batch(Database& db, const std::vector<ScannedFile>& records, const std::string& source,
                      const std::string& source_type);

// Inserts or updates the files row of a new or changed file, then its EXIF row. An existing row keeps
// its id and analysis columns; it loses its content hash when its size or modification time changed.
void upsert_scanned_file(Connection& c, const ScannedFile& f, const std::string& source,
                         const std::string& source_type);

// The scan record of one file, with its metadata read (EXIF for pictures, capture time for videos).
ScannedFile make_scanned_file(const std::string& path, const struct stat& st);
// The same for a full scan, which also hands the thumbnails what they need: a picture's head is read
// once for both its EXIF block and its embedded preview.
ScannedFile scan_file(const ScanContext& ctx, const std::string& path, const struct stat& st);

}  // namespace kolvanet
