#include "dedup/dedup_delete.h"

#include <sys/stat.h>

#include <unordered_map>
#include <unordered_set>

#include "base/vocabulary.h"
#include "db/name_index.h"
#include "dedup/dedup_results.h"
#include "phone/phone_access.h"
#include "phone/phone_paths.h"

namespace kolvanet {
namespace {

struct Target {
  int64_t id = 0;
  std::string path;
  int64_t size = 0;
  std::string source;
  std::string kind;  // source_type, '' when NULL
  std::string device_id;
};

bool on_device(const std::string& kind) {
  return kind == wire_name(SourceType::Phone) || kind == wire_name(SourceType::Cloud);
}

// Whether a member of a stored group is still there to be kept: its row exists, and a file of this
// computer or a drive is still on disk (a phone or cloud copy is taken as present).
bool still_present(Database& db, int64_t id, const std::string& path) {
  std::optional<std::string> kind;
  {
    auto c = db.conn();
    kind = c->query_text("SELECT COALESCE(source_type, '') FROM files WHERE id = ?1", id);
  }
  if (!kind) return false;
  if (on_device(*kind)) return true;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The requested files that must stay so that no stored group loses every member.
std::unordered_set<int64_t> files_to_keep(Database& db, const std::vector<Target>& targets) {
  std::unordered_set<int64_t> requested;
  for (const auto& t : targets) requested.insert(t.id);
  std::unordered_set<int64_t> keep;
  for (const auto& g : dedup_results().all_groups()) {
    bool touched = false;
    for (const auto& f : g.files) touched = touched || requested.count(f.file_id);
    if (!touched) continue;
    bool survivor = false;
    for (const auto& f : g.files) {
      if (requested.count(f.file_id) && !keep.count(f.file_id)) continue;
      if (still_present(db, f.file_id, f.file_path)) {
        survivor = true;
        break;
      }
    }
    if (survivor) continue;
    for (const auto& f : g.files) {
      if (requested.count(f.file_id) && still_present(db, f.file_id, f.file_path)) {
        keep.insert(f.file_id);
        break;
      }
    }
  }
  return keep;
}

// Deletes one file; answers the reason when it was not deleted ("" means "文件不存在" was added).
std::optional<std::string> delete_one(const Target& t, bool permanent, const DuplicateDeletionServices& services,
                                      std::vector<std::string>& errors, bool& reported) {
  if (t.kind == wire_name(SourceType::Phone)) {
    const std::string phone_path = phone_path_of(t.device_id, t.path);
    auto size = services.phone_file_size ? services.phone_file_size(t.device_id, phone_path) : std::nullopt;
    if (!size) return std::string("未找到手机文件");
    if (t.size >= 0 && *size != static_cast<uint64_t>(t.size)) return std::string(kChangedSinceText);
    if (!services.delete_phone_file || !services.delete_phone_file(t.device_id, phone_path))
      return std::string("删除手机文件失败: 设备未能删除该文件");
    return std::nullopt;
  }
  struct stat st {};
  if (::stat(t.path.c_str(), &st) != 0) {
    errors.push_back("文件不存在: " + t.path);
    reported = true;
    return std::nullopt;
  }
  if (st.st_size != t.size) return std::string(kChangedSinceText);
  if (permanent) return services.trash->remove(t.path);
  // Files of removable drives go to that drive's own Trash too; when it has none, nothing is removed.
  if (services.trash->move_to_trash(t.path)) return std::string("回收站操作失败");
  return std::nullopt;
}

}  // namespace

DuplicateDeletionServices with_phone_layer(DuplicateDeletionServices services) {
  services.phone_file_size = [](const std::string& device, const std::string& path) {
    return kolvanet::phone_file_size(device, path);
  };
  services.delete_phone_file = [](const std::string& device, const std::string& path) {
    return kolvanet::delete_phone_file(device, path);
  };
  return services;
}

void record_sync_deletes(Database& db, const std::vector<int64_t>& ids, const std::string& device_id) {
  auto w = db.write_lock();
  in_transaction(*w, [&] {
    for (int64_t id : ids) {
      auto row = w->prepare("SELECT file_path, file_name, file_size FROM files WHERE id = ?1");
      row.bind(1, id);
      if (!row.step()) continue;
      const std::string payload = "{\"action\":\"delete\",\"file_id\":" + std::to_string(id) + "}";
      w->execute(
          "INSERT INTO sync_ops (op_type, device_id, device_type, file_path, file_name, file_size, payload) "
          "VALUES ('delete', ?1, ?2, ?3, ?4, ?5, ?6)",
          device_id, "电脑端", row.text(0), row.text(1), row.int64(2), payload);
    }
  });
}

DeleteDuplicatesResult delete_duplicate_files(Database& db, const std::vector<int64_t>& ids, const std::string& mode,
                                              const DuplicateDeletionServices& services) {
  const bool permanent = mode == "permanent";
  DeleteDuplicatesResult result;
  result.delete_mode = permanent ? "永久删除" : "回收站";

  std::vector<Target> targets;
  // Ids without a catalogue row: nothing to delete, and no longer members of any stored group, so
  // they leave the stored results with the deleted ones (a page loaded again must not bring them back).
  std::unordered_set<int64_t> done;
  {
    auto c = db.conn();
    for (int64_t id : ids) {
      try {
        auto st = c->prepare(
            "SELECT file_path, file_size, source, COALESCE(source_type, ''), COALESCE(device_id, '') FROM files "
            "WHERE id = ?1");
        st.bind(1, id);
        if (!st.step()) {
          done.insert(id);
          continue;
        }
        if (st.is_null(0) || st.is_null(1) || st.is_null(2)) continue;
        targets.push_back({id, st.text(0), st.int64(1), st.text(2), st.text(3), st.text(4)});
      } catch (const DbError&) {
        // An unreadable row counts as missing.
      }
    }
  }
  result.skipped_missing = ids.size() - targets.size();

  const std::unordered_set<int64_t> keep = files_to_keep(db, targets);
  for (const auto& t : targets) {
    if (keep.count(t.id)) {
      result.errors.push_back(t.path + ": " + kKeepLastCopyText);
      continue;
    }
    if (auto refusal = services.check_source(t.source, t.kind)) {
      result.errors.push_back(t.path + ": " + *refusal);
      continue;
    }
    bool reported = false;
    auto failure = delete_one(t, permanent, services, result.errors, reported);
    if (reported) continue;
    if (failure) {
      result.errors.push_back("删除失败 " + t.path + ": " + *failure);
      continue;
    }
    result.deleted_ids.push_back(t.id);
    done.insert(t.id);
    ++result.files_deleted;
    result.bytes_freed += static_cast<uint64_t>(std::max<int64_t>(t.size, 0));
  }
  if (result.deleted_ids.empty()) {
    dedup_results().drop_members(done);
    return result;
  }

  // The files are gone: their rows go and they are announced even when the log cannot be written.
  try {
    record_sync_deletes(db, result.deleted_ids, services.device_id);
  } catch (const std::exception& e) {
    result.errors.push_back(std::string("同步记录写入失败: ") + e.what());
  }
  {
    auto w = db.write_lock();
    std::vector<int64_t> removed;
    try {
      Transaction tx(*w);
      for (int64_t id : result.deleted_ids) {
        try {
          w->execute("DELETE FROM files WHERE id = ?1", id);
          name_index_remove(*w, id);
          removed.push_back(id);
        } catch (const DbError& e) {
          result.errors.push_back("数据库记录删除失败 id=" + std::to_string(id) + ": " + e.what());
        }
      }
      tx.commit();
    } catch (const DbError& e) {
      for (int64_t id : removed)
        result.errors.push_back("数据库记录删除失败 id=" + std::to_string(id) + ": " + e.what());
    }
  }
  dedup_results().drop_members(done);
  return result;
}

}  // namespace kolvanet
