// One catalogued file: its detail, the pictures and videos of the same day, deleting it and opening
// it with its program. The queries are in queries/files.h; deleting goes through the one deletion
// door (deletion/deletion_door.h).
#include <cerrno>
#include <cstring>

#include "commands/dispatcher.h"
#include "commands/file_services.h"
#include "commands/registry.h"
#include "db/database.h"
#include "platform/drive_table.h"
#include "queries/files.h"

namespace kolvanet {

namespace {

// A missing count means 10 files; a given count goes to the query as it is, zero and negative
// numbers included.
std::vector<AdjacentFileItem> get_adjacent_files(Database& db, const std::string& path, std::optional<int32_t> count) {
  return same_day_files(db, path, count.value_or(10));
}

// Turns the path into a catalogue id, hands that single id to the deletion door and maps the
// outcome to one answer: an empty DeleteResult for success, otherwise a CommandError with text for
// the user.
DeleteResult delete_file(const AppHandle& app, Database& db, FileServices& services, const std::string& path,
                         std::optional<bool> permanent) {
  int64_t id = 0;
  {
    // The inner block ends the life of this connection handle before the deletion door is called
    // with db, so the lookup's handle is not held through the deletion.
    auto c = db.conn();
    try {
      id = file_id_by_path(*c, path);
    } catch (const DbError& e) {
      throw CommandError(std::string("文件未找到: ") + e.what());
    }
  }
  DeletionOptions options;
  options.permanent = permanent.value_or(false);
  options.keep_a_copy = false;  // the user chose this one file
  const auto result =
      remove_catalogued_files(db, {id}, options, deletion_guard(db, services), deletion_services(app, db, services));
  if (result.failures.empty()) {
    // No failure and no deleted file means nothing was removed for this id, which is reported as
    // not found instead of success.
    if (result.files_deleted == 0) throw CommandError("文件未找到: " + path);
    return DeleteResult{};
  }
  const auto& f = result.failures.front();
  switch (f.stage) {
    case DeletionStage::Refused: throw CommandError(f.detail);
    case DeletionStage::PhoneMissing: throw CommandError("删除文件失败: 未找到手机文件");
    case DeletionStage::PhoneFailed: throw CommandError("删除文件失败: 设备未能删除该文件");
    case DeletionStage::NotLocal: throw CommandError("删除文件失败: 不是本机上的文件");
    case DeletionStage::TrashFailed: throw CommandError("移入回收站失败: " + f.detail);
    case DeletionStage::RemoveFailed: throw CommandError("删除文件失败: " + f.detail);
    case DeletionStage::RowFailed: throw CommandError("删除数据库记录失败: " + f.detail);
    case DeletionStage::ChangedSinceScan: throw CommandError(std::string("删除文件失败: ") + kChangedSinceScanText);
    // This stage uses the system's text for a missing file, and the prefix follows the requested
    // mode: permanent deletion or a move to the Trash.
    case DeletionStage::Missing:
      throw CommandError(std::string(options.permanent ? "删除文件失败: " : "移入回收站失败: ") +
                         std::strerror(ENOENT));
    default: throw CommandError("删除文件失败: " + duplicate_failure_text(f));
  }
}

// The catalogue decides first: an absent path or a cloud file is refused before the path is
// resolved or a program is started.
void open_in_system_player(Database& db, FileServices& services, const std::string& path) {
  const std::string failure = "无法打开文件: " + path;
  switch (catalogued_path(db, path)) {
    case CataloguedPath::kAbsent: throw CommandError(failure);
    case CataloguedPath::kCloud: throw CommandError("云盘文件无法在本地打开");
    case CataloguedPath::kLocal: break;
  }
  // The program gets where the path leads now, and nothing when that has left the file's drive.
  const auto local = resolve_on_own_drive(path);
  // A true result from open means failure, so an unresolved path and a failed start give the same
  // text.
  if (!local || services.opener->open(*local)) throw CommandError(failure);
}

}  // namespace

void register_file_commands(CommandTable& t) {
  t.add("get_file_detail", file_detail, State<Database>{"db"}, Arg<std::string>{"filePath"});
  t.add("get_adjacent_files", get_adjacent_files, State<Database>{"db"}, Arg<std::string>{"filePath"},
        Arg<std::optional<int32_t>>{"count"});
  t.add("delete_file", delete_file, App{}, State<Database>{"db"}, State<FileServices>{"thumb"},
        Arg<std::string>{"filePath"}, Arg<std::optional<bool>>{"permanent"});
  t.add("open_in_system_player", open_in_system_player, State<Database>{"db"}, State<FileServices>{"services"},
        Arg<std::string>{"filePath"});
}

}  // namespace kolvanet
