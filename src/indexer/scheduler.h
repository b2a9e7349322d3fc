#pragma once
// Which scan a source gets, on which thread, and when each source was last scanned.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "db/database.h"
#include "indexer/file_scanner.h"

namespace kolvanet {

struct ScanComplete {
  uint64_t count = 0;
  std::optional<std::string> error;  // only when the thread could not open its catalogue
};

struct UsbScanDone {
  uint64_t count = 0;
  KV_FIELDS(count)
};

// `scan_source`: "usb" starts the USB scan thread and answers 0; other types scan on the calling
// thread and answer the count.
int64_t scan_source(const AppHandle& app, Database& db, std::shared_ptr<ScanThumbnails> thumbs,
                    const std::string& source_type, const std::optional<std::string>& source_name);
uint64_t scan_source_now(const AppHandle& app, Database& db, ScanThumbnails& thumbs, const std::string& source_type,
                         const std::optional<std::string>& source_name);
// Stores the consent and starts the automatic scan of the given drives on its own thread.
void start_auto_scan(const AppHandle& app, Database& db, std::shared_ptr<ScanThumbnails> thumbs,
                     const std::vector<std::string>& drives);
uint64_t auto_scan_drives(const AppHandle& app, Database& db, ScanThumbnails& thumbs,
                          const std::vector<std::string>& drives);
bool has_auto_scan_consent(Database& db);
void record_scan_time(Database& db, const std::string& name);
bool has_scan_record(Database& db, const std::string& name);

// The drive letter of a drive source name such as "E盘" (the one ASCII letter before 盘); none for
// any other name.
std::optional<char> drive_letter_of(const std::string& name);

}  // namespace kolvanet
