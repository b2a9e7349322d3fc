#pragma once
// What deleting and opening a catalogued file needs from other subsystems, injected at start-up:
// the Trash and the opener (platform layers), the current sources (source discovery) and the
// removal of a cached thumbnail (thumbnail cache). Defaults are safe: no source counts as
// connected, and no thumbnail is removed.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "deletion/deletion_door.h"
#include "platform/opener.h"
#include "platform/trash.h"

namespace kolvanet {

class Database;

// One entry of the current source list, as the deletion guard reads it.
struct SourceState {
  std::string name;  // the `source` text of its catalogue rows
  bool is_connected = false;
};

// The current sources (every attached removable drive and phone with is_connected true); throws
// with the detection's text when it fails.
using SourceDetector = std::function<std::vector<SourceState>(Database&)>;
// Removes the cached thumbnail of a catalogue path; never fails.
using ThumbnailRemover = std::function<void(const std::string& file_path)>;

struct FileServices {
  std::shared_ptr<Trash> trash = std::make_shared<GioTrash>();
  std::shared_ptr<FileOpener> opener = std::make_shared<GioOpener>();
  SourceDetector detect_sources = [](Database&) { return std::vector<SourceState>{}; };
  ThumbnailRemover remove_cached_thumbnail = [](const std::string&) {};
};

// Allows or refuses removing a file of this source: cloud files never, removable-drive and phone
// files only while their device is connected. Throws CommandError with the refusal text.
void check_deletable_source(Database& db, const std::string& source, const std::string& source_type,
                            const SourceDetector& detect_sources);

// The deletion door's source guard for a command: check_deletable_source's refusal text.
SourceGuard deletion_guard(Database& db, FileServices& files);
// The deletion door's services for a command: the Trash, this machine's device id, the phone layer,
// the cached thumbnails, the stored groups of the last analysis and "file:deleted" through `app`.
DeletionServices deletion_services(const AppHandle& app, Database& db, FileServices& files);

inline constexpr const char* kCloudRefusal = "云盘文件无法在此删除，请前往云盘手动操作";
inline constexpr const char* kOfflineRefusal = "设备已离线，无法删除。请连接设备后重试";

}  // namespace kolvanet
