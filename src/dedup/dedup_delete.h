#pragma once
// Deleting the copies the user chose after an analysis: each file where it lies (this computer and
// removable drives through the Trash or for good, phones over MTP), a sync_ops row per deleted file,
// the catalogue rows with their name index entries, and the deleted members taken out of the stored
// groups. Single failures never stop the others; they are collected as texts.
//
// Nothing is removed on a stale view: each file is checked again just before (it exists, and its
// size is still the catalogued one), and a request that would remove every member of a stored group
// keeps one of them (the first in the group's order: the proposed copy to keep, when asked for).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "db/database.h"
#include "platform/trash.h"

namespace kolvanet {

struct DeleteDuplicatesResult {
  uint64_t files_deleted = 0;
  uint64_t bytes_freed = 0;     // catalogued sizes of the deleted files, negative sizes as 0
  uint64_t skipped_missing = 0;  // requested ids without a catalogue row
  std::string trash_location = "回收站";
  std::string delete_mode;             // "永久删除" or "回收站"
  std::vector<std::string> errors;     // one text per file not deleted or whose row stayed
  std::vector<int64_t> deleted_ids;    // in processing order
  KV_FIELDS(files_deleted, bytes_freed, skipped_missing, trash_location, delete_mode, errors, deleted_ids)
};

// What the deletion needs from elsewhere; the command layer fills it.
struct DuplicateDeletionServices {
  // The refusal text for a file of this source and source kind, or none when it may be deleted.
  std::function<std::optional<std::string>(const std::string& source, const std::string& source_kind)> check_source =
      [](const std::string&, const std::string&) -> std::optional<std::string> { return std::nullopt; };
  std::shared_ptr<Trash> trash = std::make_shared<GioTrash>();
  // This machine's device id, written into each sync_ops row.
  std::string device_id;
  // A phone file's size now (none when it is not found) and its deletion, by device id and phone path.
  std::function<std::optional<uint64_t>(const std::string&, const std::string&)> phone_file_size;
  std::function<bool(const std::string&, const std::string&)> delete_phone_file;
};

// The phone layer's own functions.
DuplicateDeletionServices with_phone_layer(DuplicateDeletionServices services);

// mode: "permanent" deletes for good; anything else uses the Trash.
DeleteDuplicatesResult delete_duplicate_files(Database& db, const std::vector<int64_t>& ids, const std::string& mode,
                                              const DuplicateDeletionServices& services);

// Writes one sync_ops row per id that has a catalogue row; throws DbError when a write fails.
void record_sync_deletes(Database& db, const std::vector<int64_t>& ids, const std::string& device_id);

inline constexpr const char* kKeepLastCopyText = "同组文件不能全部删除，已保留此文件";
inline constexpr const char* kChangedSinceText = "文件已被修改（大小与记录不同），未删除";

}  // namespace kolvanet
