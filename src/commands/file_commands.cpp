// One catalogued file: its detail, the pictures and videos of the same day, deleting it and opening
// it with its program.
#include <algorithm>

#include "commands/dispatcher.h"
#include "commands/file_services.h"
#include "queries/records.h"
#include "commands/registry.h"
#include "db/database.h"
#include "platform/drive_table.h"

namespace kolvanet {

namespace {

std::optional<FileDetail> get_file_detail(Database& db, const std::string& path) {
  auto c = db.conn();
  try {
    auto st = c->prepare(
        "SELECT f.id, f.file_name, f.file_path, f.file_size, f.file_type, f.source, f.modified_at, e.taken_at, "
        "e.camera_model, e.focal_length, e.aperture, e.iso, e.gps_lat, e.gps_lng, e.gps_place, e.width, e.height "
        "FROM files f LEFT JOIN exif_data e ON e.file_id = f.id WHERE f.file_path = ?1");
    st.bind_all(path);
    if (!st.step()) return std::nullopt;
    auto opt_i32 = [&](int col) -> std::optional<int32_t> {
      auto v = st.opt_int64(col);
      if (!v) return std::nullopt;
      return static_cast<int32_t>(*v);
    };
    return FileDetail{st.int64(0),      st.text(1),       st.text(2),       st.int64(3),      st.text(4),
                      st.text(5),       st.opt_text(6),   st.opt_text(7),   st.opt_text(8),   st.opt_text(9),
                      st.opt_text(10),  opt_i32(11),      st.opt_real(12),  st.opt_real(13),  st.opt_text(14),
                      opt_i32(15),      opt_i32(16)};
  } catch (const DbError&) {
    return std::nullopt;
  }
}

bool has_ascii_letter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); });
}

std::vector<AdjacentFileItem> get_adjacent_files(Database& db, const std::string& path, std::optional<int32_t> count) {
  auto c = db.conn();
  std::string anchor;
  try {
    auto st = c->prepare(
        "SELECT COALESCE(e.taken_at, f.modified_at) FROM files f LEFT JOIN exif_data e ON e.file_id = f.id "
        "WHERE f.file_path = ?1");
    st.bind_all(path);
    if (!st.step() || st.is_null(0)) return {};
    anchor = st.text(0);
  } catch (const DbError&) {
    return {};
  }
  // A day prefix that would cut a character in two answers nothing.
  if (anchor.size() < 10 || (anchor.size() > 10 && (static_cast<unsigned char>(anchor[10]) & 0xC0) == 0x80))
    return {};
  const std::string day = anchor.substr(0, 10);
  const std::string pattern = escape_like(day) + "%";
  const int64_t limit = count.value_or(10);
  std::vector<AdjacentFileItem> out;
  // The day's rows come from two index ranges: capture times of that day, and modification times
  // of that day for files without a capture time. A day with ASCII letters (which LIKE matches in
  // either case) reads every picture and video instead.
  const bool ranged = !has_ascii_letter(day);
  std::string upper = day;
  ++upper.back();
  auto st = c->prepare(
      ranged ? "SELECT f.file_path, f.file_name, e.taken_at AS t FROM exif_data e INDEXED BY idx_exif_taken "
               "CROSS JOIN files f ON f.id = e.file_id WHERE e.taken_at >= ?3 AND e.taken_at < ?4 "
               "AND e.taken_at LIKE ?1 ESCAPE '\\' AND (f.file_type = 'image' OR f.file_type = 'video') "
               "UNION ALL "
               "SELECT f.file_path, f.file_name, f.modified_at AS t FROM files f INDEXED BY idx_files_modified_type "
               "LEFT JOIN exif_data e ON e.file_id = f.id WHERE f.modified_at >= ?3 AND f.modified_at < ?4 "
               "AND f.modified_at LIKE ?1 ESCAPE '\\' AND (f.file_type = 'image' OR f.file_type = 'video') "
               "AND e.taken_at IS NULL ORDER BY 3 LIMIT ?2"
             : "SELECT f.file_path, f.file_name FROM files f LEFT JOIN exif_data e ON e.file_id = f.id "
               "WHERE (f.file_type = 'image' OR f.file_type = 'video') AND COALESCE(e.taken_at, f.modified_at) "
               "LIKE ?1 ESCAPE '\\' ORDER BY COALESCE(e.taken_at, f.modified_at) LIMIT ?2");
  st.bind(1, pattern).bind(2, limit);
  if (ranged) st.bind(3, day).bind(4, upper);
  try {
    while (st.step()) out.push_back(AdjacentFileItem{st.text(0), st.text(1)});
  } catch (const DbError&) {
  }
  return out;
}

DeleteResult delete_file(const AppHandle& app, Database& db, FileServices& services, const std::string& path,
                         std::optional<bool> permanent) {
  int64_t id = 0;
  {
    auto c = db.conn();
    try {
      id = c->query_row("SELECT id FROM files WHERE file_path = ?1", path).int64(0);
    } catch (const DbError& e) {
      throw CommandError(std::string("文件未找到: ") + e.what());
    }
  }
  DeletionOptions options;
  options.permanent = permanent.value_or(false);
  options.keep_a_copy = false;  // the user chose this one file
  const auto result = remove_catalogued_files(db, {id}, options, deletion_services(app, db, services));
  if (result.failures.empty()) {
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
    default: throw CommandError("删除文件失败: " + duplicate_failure_text(f));
  }
}

void open_in_system_player(Database& db, FileServices& services, const std::string& path) {
  const std::string failure = "无法打开文件: " + path;
  {
    auto c = db.conn();
    if (!c->query_int64("SELECT 1 FROM files WHERE file_path = ?1", path)) throw CommandError(failure);
    // A cloud drive's key is no local file, whatever local path it looks like.
    if (c->query_int64("SELECT 1 FROM files WHERE file_path = ?1 AND source_type = 'cloud'", path))
      throw CommandError("云盘文件无法在本地打开");
  }
  // The program gets where the path leads now, and nothing when that has left the file's drive.
  const auto local = resolve_on_own_drive(path);
  if (!local || services.opener->open(*local)) throw CommandError(failure);
}

}  // namespace

void register_file_commands(CommandTable& t) {
  t.add("get_file_detail", get_file_detail, State<Database>{"db"}, Arg<std::string>{"filePath"});
  t.add("get_adjacent_files", get_adjacent_files, State<Database>{"db"}, Arg<std::string>{"filePath"},
        Arg<std::optional<int32_t>>{"count"});
  t.add("delete_file", delete_file, App{}, State<Database>{"db"}, State<FileServices>{"thumb"},
        Arg<std::string>{"filePath"}, Arg<std::optional<bool>>{"permanent"});
  t.add("open_in_system_player", open_in_system_player, State<Database>{"db"}, State<FileServices>{"services"},
        Arg<std::string>{"filePath"});
}

}  // namespace kolvanet
