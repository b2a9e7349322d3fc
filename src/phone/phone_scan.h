#pragma once
// The scan of one phone into the catalogue: walk, one-transaction sync of the phone's rows, EXIF pass
// over the new or changed pictures (their embedded previews become thumbnails), then the background
// thread for the videos, and "last_scan_phone". The outcome goes to the page as "phone-scan:" events.
//
// Rows belong to one phone by source ("手机-" + model) and device id, so two phones of one model never
// touch each other's rows (see phone_paths.h for how equal paths are kept apart). Rows are deleted
// only after a walk that listed everything and saw at least one storage.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/app_handle.h"
#include "base/json_writer.h"
#include "db/database.h"
#include "indexer/exif.h"

namespace kolvanet {

struct PhoneScanDone {
  uint64_t count = 0;  // catalogue rows inserted, updated or deleted
  std::string source_name;
  KV_FIELDS(count, source_name)
};

// The text of a phone that shows no storage (locked, or not in file-transfer mode).
inline constexpr const char* kPhoneLockedText = "未读取到手机存储，请解锁手机屏幕并选择「传输文件」模式后重新扫描";

// Writes the EXIF rows of a scan's pictures (catalogue path, EXIF) in one transaction, each from the
// files row of that path, source and device: a path without such a row writes nothing.
void write_phone_exif_rows(Database& db, const std::vector<std::pair<std::string, ExifInfo>>& rows,
                           const std::string& source, const std::string& device_id);

void scan_phone(const std::string& device_id, const std::string& model, Database& db, const AppHandle& app);

// Plugs the phone scan and the phone thumbnail job into the request code (at start-up).
void install_phone_scanning(const AppHandle& app);

}  // namespace kolvanet
