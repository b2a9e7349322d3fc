#pragma once
// The one door through which catalogued files are deleted, for a single file (delete_file) and for
// the copies chosen after a duplicate analysis (delete_duplicates): the source guard, the Trash or
// deletion for good (phones over MTP), a sync_ops row per deleted file, the catalogue rows with their
// name index entries and cached thumbnails, and "file:deleted". Single failures never stop the
// others; they are collected.
//
// The door holds a lock file beside the catalogue (flock) for the whole call, so deletions of several
// processes on one catalogue take turns; and while it deletes a file it holds that file and the copy
// that stays open and locked (`FileLocks`, platform/held_file.h), so that deletions of every catalogue,
// user and process take turns on the files themselves. A local file is reached without following a
// link in its own name, and only a regular file is deleted.
//
// The one file a user chose (delete_file) goes only while it is still the file the catalogue row
// describes: its size and modification time (and device and inode where the row holds them). It may
// be the last copy: the user asked for that file.
//
// Copies of an analysis are deleted only while a copy of each stays, decided on disk at that moment,
// never from groups kept in memory alone:
// - the target is still the file the analysis saw (size, modification and change time to the
//   nanosecond, device and inode);
// - another catalogued file stays that is not the same file on disk (another (device, inode)), is not
//   asked to go in the same request, does not lie in a Trash, and is still the file the analysis saw;
// - the target is first set aside (renamed in its own folder); then the copy that stays is opened
//   afresh and must be unchanged by that (a copy that is the target seen through another mount, an
//   overlay or a pass-through file system, is gone or changes with it); a copy of identical content
//   (same stored digest, or the identical layer's group) must then hold the same bytes as the target,
//   both read in full (a stored digest or a time stamp is no proof: FUSE and FAT-family file systems
//   and dirty shared mappings keep them over an edit); a member of a likeness group only needs to be
//   unchanged. Only then is the set-aside target unlinked (or put back and moved to the Trash); else it
//   is put back. A set-aside file left by a crash is put back on the next start (`recover_deletions`);
// - a target whose only copy that stays is alike but not identical goes only to the Trash, unless the
//   caller says the user confirmed deleting it for good (and a phone has no Trash).
// A request that names every member of a stored group keeps the first of them in the group's order.
// The copies of an analysis on this computer are checked on a few threads at once (a disk serves
// several reads far faster than one at a time); the locks keep them from acting on one file together,
// and the result lists the files in the order of the request.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/app_handle.h"
#include "base/json_writer.h"
#include "db/database.h"
#include "platform/disk_stamp.h"
#include "platform/trash.h"

namespace kolvanet {

// Why one file was not deleted.
enum class DeletionStage {
  Refused,           // the source guard refused it (detail: its text)
  Missing,           // no longer on disk
  KeptLast,          // kept so that a stored group keeps a member (the request named every member)
  NoOtherCopy,       // no other copy is known
  CopyGone,          // the copy that stays is no longer on disk
  CopyChanged,       // the copy that stays changed since the analysis or no longer holds the same bytes
  CopyInTrash,       // the only copy that stays lies in a Trash
  NotIdentical,      // its only copy that stays is alike, not identical: Trash only without confirmation
  Changed,           // not the file the analysis saw
  ChangedSinceScan,  // delete_file: not the file its row describes (or not a regular file)
  NotLocal,          // not a file of this computer
  PhoneMissing,      // not found on the phone
  PhoneFailed,       // the phone did not delete it
  TrashFailed,       // detail: the Trash's reason
  RemoveFailed,      // detail: the system's reason
  RowFailed,         // deleted, but its row stayed (detail: the database's text)
  Unlocked,          // the deletion lock, or the lock of the file or of its copy, could not be taken
};

struct DeletionFailure {
  int64_t id = 0;
  std::string path;
  DeletionStage stage = DeletionStage::Refused;
  std::string detail;
};

struct DeleteDuplicatesResult {
  uint64_t files_deleted = 0;
  uint64_t bytes_freed = 0;      // space given back: a file's size counts once all its names went
  uint64_t skipped_missing = 0;  // requested ids without a catalogue row
  std::string trash_location = "回收站";
  std::string delete_mode;           // "永久删除" or "回收站"
  std::vector<std::string> errors;   // one text per file not deleted or whose row stayed
  std::vector<int64_t> deleted_ids;  // in processing order
  KV_FIELDS(files_deleted, bytes_freed, skipped_missing, trash_location, delete_mode, errors, deleted_ids)
  std::vector<DeletionFailure> failures;  // the same failures, for callers that word them their own way
  uint64_t bytes_compared = 0;            // file bytes read to prove copies identical (for the benchmark)
};

// A stored group of the last analysis, as the door needs it.
struct StoredGroup {
  bool identical = false;  // identical content (else only alike)
  struct Member {
    int64_t file_id = 0;
    std::optional<DiskStamp> seen;  // the file as the analysis saw it (local files)
  };
  std::vector<Member> members;  // in the group's order
};

// The refusal text for a file of this source and source kind, or none when it may be deleted.
using SourceGuard =
    std::function<std::optional<std::string>(const std::string& source, const std::string& source_kind)>;

// What the door needs from elsewhere; the command layer fills it.
struct DeletionServices {
  std::shared_ptr<Trash> trash = std::make_shared<GioTrash>();
  // This machine's device id, written into each sync_ops row.
  std::string device_id;
  // A phone file's size now (none when it is not found) and its deletion, by device id and phone path.
  std::function<std::optional<uint64_t>(const std::string&, const std::string&)> phone_file_size;
  std::function<bool(const std::string&, const std::string&)> delete_phone_file;
  std::function<void(const std::string& file_path)> remove_cached_thumbnail = [](const std::string&) {};
  // The stored groups of the last analysis, and taking deleted files out of them.
  std::function<std::vector<StoredGroup>()> stored_groups = [] { return std::vector<StoredGroup>{}; };
  std::function<void(const std::unordered_set<int64_t>&)> forget_members = [](const std::unordered_set<int64_t>&) {};
  // Where "file:deleted" goes; none sends nothing.
  std::optional<AppHandle> app;
};

// The phone layer's own functions, on the phones of `services.app` (none without it).
DeletionServices with_phone_layer(DeletionServices services);

struct DeletionOptions {
  bool permanent = false;  // for good instead of the Trash (phones: always for good)
  // Copies of an analysis: each goes only while a verified copy stays. Off for the one file a user
  // chose to delete (delete_file).
  bool keep_a_copy = true;
  // The user confirmed that files whose only copy is alike, not identical, go for good or from a phone.
  bool not_identical_confirmed = false;
};

// Deletes the files of `ids`; every one is first asked of `guard`, which must be given.
DeleteDuplicatesResult remove_catalogued_files(Database& db, const std::vector<int64_t>& ids,
                                               const DeletionOptions& options, const SourceGuard& guard,
                                               const DeletionServices& services);

// Puts back the files a deletion of this catalogue set aside and did not finish (the process ended
// meanwhile). Called at start-up; answers how many.
size_t recover_deletions(Database& db);

// The result's failure as delete_duplicates words it.
std::string duplicate_failure_text(const DeletionFailure& f);

// Writes one sync_ops row per id that has a catalogue row; throws DbError when a write fails.
void record_sync_deletes(Database& db, const std::vector<int64_t>& ids, const std::string& device_id);

// The lock file beside the catalogue, in the data folder, that deletions hold, and the journal of
// the files they set aside.
inline constexpr const char* kDeletionLockFile = "deletion.lock";
inline constexpr const char* kDeletionJournalFile = "deletion-aside.journal";

inline constexpr const char* kKeepLastCopyText = "同组文件不能全部删除，已保留此文件";
inline constexpr const char* kChangedSinceText = "文件在分析后已被修改，未删除";
inline constexpr const char* kChangedSinceScanText = "文件在扫描后已被修改，未删除";
inline constexpr const char* kNoOtherCopyText = "没有找到仍在磁盘上且未改动的其他副本，未删除此文件";
inline constexpr const char* kCopyGoneText = "要保留的副本已不在磁盘上，未删除此文件";
inline constexpr const char* kCopyChangedText = "要保留的副本在分析后已被修改，与此文件不再相同，未删除此文件";
inline constexpr const char* kCopyInTrashText = "要保留的副本位于回收站中，回收站里的文件不算保留，未删除此文件";
inline constexpr const char* kNotIdenticalText =
    "与保留的文件只是相似、并非完全相同，只能移入回收站；永久删除需再次确认";
inline constexpr const char* kUnlockedText = "无法锁定删除操作，未删除";

}  // namespace kolvanet
