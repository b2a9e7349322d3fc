#include "dedup/dedup_delete.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/vocabulary.h"
#include "db/file_rows.h"
#include "dedup/dedup_results.h"
#include "dedup/dedup_state.h"
#include "dedup/sha256_layer.h"
#include "phone/phone_access.h"
#include "phone/phone_paths.h"
#include "platform/disk_stamp.h"

namespace kolvanet {
namespace {

// A catalogue row as the door reads it.
struct Row {
  int64_t id = 0;
  std::string path;
  int64_t size = 0;
  std::string source;
  std::string kind;  // source_type, '' when NULL
  std::string device_id;
  std::optional<std::string> digest;
  std::optional<DiskStamp> hashed;  // the file when its digest was computed
};

constexpr const char* kRowColumns =
    "id, file_path, file_size, source, COALESCE(source_type, ''), COALESCE(device_id, ''), sha256_hash, "
    "sha256_size, sha256_mtime_ns, sha256_ctime_ns, sha256_dev, sha256_inode";

std::optional<Row> read_row(Statement& st) {
  if (st.is_null(1) || st.is_null(2) || st.is_null(3)) return std::nullopt;
  Row r{st.int64(0), st.text(1), st.int64(2), st.text(3), st.text(4), st.text(5), st.opt_text(6), std::nullopt};
  bool stamped = true;
  for (int col = 7; col <= 11; ++col) stamped = stamped && !st.is_null(col);
  if (stamped)
    r.hashed = DiskStamp{uint64_t(st.int64(10)), uint64_t(st.int64(11)), st.int64(7), st.int64(8), st.int64(9), 0};
  return r;
}

std::optional<Row> row_of(Database& db, int64_t id) {
  auto c = db.conn();
  auto st = c->prepare(std::string("SELECT ") + kRowColumns + " FROM files WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return read_row(st);
}

bool is_phone(const Row& r) { return r.kind == wire_name(SourceType::Phone); }
bool is_cloud(const Row& r) { return r.kind == wire_name(SourceType::Cloud); }
bool is_local(const Row& r) { return !is_phone(r) && !is_cloud(r) && !r.path.empty() && r.path[0] == '/'; }

// The deletion lock of the catalogue's data folder, held while it lives.
class DeletionLock {
 public:
  explicit DeletionLock(Database& db) {
    std::optional<std::string> file;
    try {
      file = db.conn()->query_text("SELECT file FROM pragma_database_list WHERE name = 'main'");
    } catch (const DbError&) {
    }
    if (!file || file->empty()) return;
    const auto path = std::filesystem::path(*file).parent_path() / kDeletionLockFile;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~DeletionLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  DeletionLock(const DeletionLock&) = delete;
  DeletionLock& operator=(const DeletionLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// How a candidate copy relates to a target.
enum class Relation { Identical, Alike };

struct Candidate {
  int64_t id = 0;
  Relation relation = Relation::Alike;
  std::optional<DiskStamp> seen;  // as the analysis saw it
};

// What the stored groups say about the files of one request.
struct GroupView {
  std::unordered_map<int64_t, DiskStamp> seen;                // file id → as the analysis saw it
  std::unordered_map<int64_t, std::vector<Candidate>> peers;  // file id → the other members of its groups
};

GroupView view_of(const std::vector<DedupGroup>& groups, const std::unordered_set<int64_t>& requested) {
  GroupView v;
  for (const auto& g : groups) {
    bool touched = false;
    for (const auto& f : g.files) touched = touched || requested.count(f.file_id);
    if (!touched) continue;
    const Relation rel = g.layer == DedupLayer::Sha256 ? Relation::Identical : Relation::Alike;
    for (const auto& f : g.files) {
      if (f.seen) v.seen.emplace(f.file_id, *f.seen);
      if (!requested.count(f.file_id)) continue;
      auto& out = v.peers[f.file_id];
      for (const auto& o : g.files)
        if (o.file_id != f.file_id) out.push_back({o.file_id, rel, o.seen});
    }
  }
  return v;
}

// The requested files that stay so that no stored group loses every member that is still on disk:
// in such a group, the first requested member (in the group's order) that is there.
std::unordered_set<int64_t> files_to_keep(Database& db, const std::vector<DedupGroup>& groups,
                                          const std::unordered_set<int64_t>& requested) {
  auto present = [&](int64_t id) {
    auto r = row_of(db, id);
    if (!r) return false;
    return !is_local(*r) || disk_stamp(r->path).has_value();
  };
  std::unordered_set<int64_t> keep;
  for (const auto& g : groups) {
    bool touched = false;
    for (const auto& f : g.files) touched = touched || requested.count(f.file_id);
    if (!touched) continue;
    bool survivor = false;
    for (const auto& f : g.files)
      if ((!requested.count(f.file_id) || keep.count(f.file_id)) && present(f.file_id)) {
        survivor = true;
        break;
      }
    if (survivor) continue;
    for (const auto& f : g.files)
      if (requested.count(f.file_id) && present(f.file_id)) {
        keep.insert(f.file_id);
        break;
      }
  }
  return keep;
}

// Asks the kernel to start reading a local file that a check will read soon.
void read_ahead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
  ::close(fd);
}

// One deletion call.
class Door {
 public:
  Door(Database& db, const DeletionOptions& options, const DeletionServices& services, DeleteDuplicatesResult& result)
      : db_(db), options_(options), services_(services), result_(result) {}

  void run(const std::vector<int64_t>& ids) {
    std::vector<Row> targets;
    std::unordered_set<int64_t> requested;
    for (int64_t id : ids) {
      try {
        auto r = row_of(db_, id);
        if (!r) {
          ++result_.skipped_missing;
          // Without a row there is nothing to delete, and it is no longer a member of any group.
          if (!row_exists(id)) gone_.insert(id);
          continue;
        }
        if (requested.insert(id).second) targets.push_back(std::move(*r));
      } catch (const DbError&) {
        ++result_.skipped_missing;  // an unreadable row counts as missing
      }
    }
    if (targets.empty()) return finish();

    DeletionLock lock(db_);
    if (!lock.held()) {
      for (const auto& t : targets) fail(t, DeletionStage::Unlocked);
      return finish();
    }
    const auto groups = results_ ? results_->all_groups() : std::vector<DedupGroup>{};
    if (options_.keep_a_copy) {
      view_ = view_of(groups, requested);
      keep_ = files_to_keep(db_, groups, requested);
    }
    // The files still to go: a copy among them is no copy that stays.
    pending_ = requested;
    for (int64_t id : keep_) pending_.erase(id);
    // The checks read each target again; the next few are read ahead while one is checked.
    constexpr size_t kAhead = 4;
    for (size_t i = 0; i < targets.size(); ++i) {
      if (options_.keep_a_copy)
        for (size_t j = i == 0 ? 0 : i + kAhead; j <= i + kAhead && j < targets.size(); ++j)
          if (is_local(targets[j])) read_ahead(targets[j].path);
      pending_.erase(targets[i].id);
      delete_one(targets[i]);
    }
    write_rows();
    finish();
  }

 private:
  bool row_exists(int64_t id) {
    auto c = db_.conn();
    return c->query_int64("SELECT 1 FROM files WHERE id = ?1", id).has_value();
  }

  void fail(const Row& t, DeletionStage stage, std::string detail = "") {
    result_.failures.push_back({t.id, t.path, stage, std::move(detail)});
  }

  // The state of a local file as the analysis saw it: its group membership, else its digest's stamp.
  std::optional<DiskStamp> seen_of(const Row& r) const {
    auto it = view_.seen.find(r.id);
    if (it != view_.seen.end()) return it->second;
    return r.hashed;
  }

  // Catalogue rows that share the target's digest (its digest trusted only while the target is the
  // file that was hashed).
  std::vector<Candidate> digest_twins(const Row& t, const DiskStamp& now) {
    std::vector<Candidate> out;
    if (!t.digest || !t.hashed || !t.hashed->same_version(now)) return out;
    auto c = db_.conn();
    auto st = c->prepare("SELECT id FROM files WHERE sha256_hash = ?1 AND file_size = ?2 AND id != ?3");
    st.bind_all(*t.digest, t.size, t.id);
    while (st.step()) out.push_back({st.int64(0), Relation::Identical, std::nullopt});
    return out;
  }

  // Whether a candidate is a copy that stays: its row is there, it is not asked to go, it is another
  // file than the target, still the file the analysis saw, and for identical content the same bytes.
  std::optional<Relation> verify(const Row& t, const std::optional<DiskStamp>& target_now, const Candidate& c) {
    if (c.id == t.id || pending_.count(c.id) || deleted_.count(c.id)) return std::nullopt;
    auto row = row_of(db_, c.id);
    if (!row || is_cloud(*row)) return std::nullopt;
    if (is_phone(*row)) {
      if (!services_.phone_file_size) return std::nullopt;
      auto size = services_.phone_file_size(row->device_id, phone_path_of(row->device_id, row->path));
      if (!size || *size != uint64_t(std::max<int64_t>(row->size, 0))) return std::nullopt;
      return Relation::Alike;  // its bytes cannot be compared here
    }
    if (!is_local(*row)) return std::nullopt;
    auto now = disk_stamp(row->path);
    if (!now || (target_now && now->same_file(*target_now))) return std::nullopt;
    const std::optional<DiskStamp> seen = c.seen ? c.seen : seen_of(*row);
    if (!seen || !now->same_version(*seen)) return std::nullopt;
    if (c.relation == Relation::Alike || !target_now) return Relation::Alike;
    // While the copy is still the file its stored digest was computed from, the digest stands for
    // its content and only the target is read again (the bytes the user deletes); otherwise the two
    // are compared byte for byte.
    const bool trusted = row->digest && row->hashed && now->same_version(*row->hashed);
    const bool equal = trusted ? digest_now(t, *target_now) == *row->digest : same_bytes(t.path, row->path);
    if (!equal) return std::nullopt;
    return Relation::Identical;
  }

  // The target's digest now, computed once per target; "" when it changed while it was read.
  const std::string& digest_now(const Row& t, const DiskStamp& now) {
    if (digest_of_ && digest_of_->first == t.id) return digest_of_->second;
    auto digest = sha256_file_hex(t.path);
    auto after = disk_stamp(t.path);
    digest_of_.emplace(t.id, digest && after && after->same_version(now) ? *digest : std::string());
    return digest_of_->second;
  }

  // The best copy that stays: identical content first.
  std::optional<Relation> copy_that_stays(const Row& t, const std::optional<DiskStamp>& now) {
    std::vector<Candidate> candidates;
    if (now) candidates = digest_twins(t, *now);
    auto it = view_.peers.find(t.id);
    if (it != view_.peers.end()) candidates.insert(candidates.end(), it->second.begin(), it->second.end());
    std::stable_partition(candidates.begin(), candidates.end(),
                          [](const Candidate& c) { return c.relation == Relation::Identical; });
    std::optional<Relation> best;
    std::unordered_set<int64_t> tried;
    for (const auto& c : candidates) {
      if (!tried.insert(c.id).second && c.relation == Relation::Alike) continue;
      auto rel = verify(t, now, c);
      if (rel == Relation::Identical) return rel;
      if (rel) best = rel;
    }
    return best;
  }

  void delete_one(const Row& t) {
    if (keep_.count(t.id)) return fail(t, DeletionStage::KeptLast);
    if (auto refusal = services_.check_source(t.source, t.kind)) return fail(t, DeletionStage::Refused, *refusal);
    const bool phone = is_phone(t);
    if (!phone && (t.path.empty() || t.path[0] != '/')) return fail(t, DeletionStage::NotLocal);
    const std::string phone_path = phone ? phone_path_of(t.device_id, t.path) : "";
    std::optional<DiskStamp> now;
    if (phone) {
      auto size = services_.phone_file_size ? services_.phone_file_size(t.device_id, phone_path) : std::nullopt;
      if (!size) return fail(t, DeletionStage::PhoneMissing);
      if (options_.keep_a_copy && t.size >= 0 && *size != uint64_t(t.size)) return fail(t, DeletionStage::Changed);
    } else if (options_.keep_a_copy) {
      now = disk_stamp(t.path);
      if (!now) return fail(t, DeletionStage::Missing);
      auto seen = seen_of(t);
      if (seen ? !now->same_version(*seen) : now->size != t.size) return fail(t, DeletionStage::Changed);
    }
    if (options_.keep_a_copy) {
      auto copy = copy_that_stays(t, now);
      if (!copy) return fail(t, DeletionStage::NoOtherCopy);
      if (*copy == Relation::Alike && (options_.permanent || phone) && !options_.not_identical_confirmed)
        return fail(t, DeletionStage::NotIdentical);
    }
    if (!now && !phone) now = disk_stamp(t.path);

    if (phone) {
      if (!services_.delete_phone_file || !services_.delete_phone_file(t.device_id, phone_path))
        return fail(t, DeletionStage::PhoneFailed);
      result_.bytes_freed += uint64_t(std::max<int64_t>(t.size, 0));
    } else if (options_.permanent) {
      if (auto err = services_.trash->remove(t.path)) return fail(t, DeletionStage::RemoveFailed, *err);
    } else {
      // Files of removable drives go to that drive's own Trash; when it has none, nothing is removed.
      if (auto err = services_.trash->move_to_trash(t.path)) return fail(t, DeletionStage::TrashFailed, *err);
    }
    if (now) {
      auto& inode = inodes_[{now->dev, now->ino}];
      inode.size = uint64_t(std::max<int64_t>(now->size, 0));
      inode.nlink = std::max<uint64_t>(now->nlink, 1);
      ++inode.names;
    }
    result_.deleted_ids.push_back(t.id);
    deleted_.insert(t.id);
    done_paths_.push_back(t.path);
    ++result_.files_deleted;
  }

  // The files are gone: their rows go and they are announced even when the log cannot be written.
  void write_rows() {
    for (const auto& [key, inode] : inodes_)
      if (inode.names >= inode.nlink) result_.bytes_freed += inode.size;
    if (result_.deleted_ids.empty()) return;
    try {
      record_sync_deletes(db_, result_.deleted_ids, services_.device_id);
    } catch (const std::exception& e) {
      result_.errors.push_back(std::string("同步记录写入失败: ") + e.what());
    }
    auto w = db_.write_lock();
    std::vector<int64_t> removed;
    try {
      Transaction tx(*w);
      for (int64_t id : result_.deleted_ids) {
        try {
          remove_file_row(*w, id);
          removed.push_back(id);
        } catch (const DbError& e) {
          row_failures_.push_back({id, e.what()});
        }
      }
      tx.commit();
    } catch (const DbError& e) {
      for (int64_t id : removed) row_failures_.push_back({id, e.what()});
    }
  }

  void finish() {
    for (size_t i = 0; i < result_.deleted_ids.size(); ++i) {
      services_.remove_cached_thumbnail(done_paths_[i]);
      gone_.insert(result_.deleted_ids[i]);
    }
    for (const auto& [id, text] : row_failures_)
      result_.failures.push_back({id, "", DeletionStage::RowFailed, text});
    for (const auto& f : result_.failures) result_.errors.push_back(duplicate_failure_text(f));
    if (results_) results_->drop_members(gone_);
    if (services_.app)
      for (int64_t id : result_.deleted_ids) services_.app->emit("file:deleted", id);
  }

  struct Inode {
    uint64_t size = 0, nlink = 1, names = 0;
  };

  Database& db_;
  const DeletionOptions& options_;
  const DeletionServices& services_;
  // The application's stored analysis results: the copies that stay, and the members to take out.
  DedupResultStore* results_ = services_.app ? &dedup_state(*services_.app).results : nullptr;
  DeleteDuplicatesResult& result_;
  GroupView view_;
  std::unordered_set<int64_t> keep_, pending_, deleted_, gone_;
  std::vector<std::string> done_paths_;
  std::map<std::pair<uint64_t, uint64_t>, Inode> inodes_;
  std::vector<std::pair<int64_t, std::string>> row_failures_;
  std::optional<std::pair<int64_t, std::string>> digest_of_;
};


}  // namespace

DeletionServices with_phone_layer(DeletionServices services) {
  // The application's phones; without an application no phone is reached.
  const AppHandle app = services.app.value_or(AppHandle());
  if (!app) return services;
  services.phone_file_size = [app](const std::string& device, const std::string& path) {
    return kolvanet::phone_file_size(app, device, path);
  };
  services.delete_phone_file = [app](const std::string& device, const std::string& path) {
    return kolvanet::delete_phone_file(app, device, path);
  };
  return services;
}

std::string duplicate_failure_text(const DeletionFailure& f) {
  const std::string& p = f.path;
  switch (f.stage) {
    case DeletionStage::Refused: return p + ": " + f.detail;
    case DeletionStage::Missing: return "文件不存在: " + p;
    case DeletionStage::KeptLast: return p + ": " + kKeepLastCopyText;
    case DeletionStage::NoOtherCopy: return p + ": " + kNoOtherCopyText;
    case DeletionStage::NotIdentical: return p + ": " + kNotIdenticalText;
    case DeletionStage::Changed: return "删除失败 " + p + ": " + kChangedSinceText;
    case DeletionStage::NotLocal: return "删除失败 " + p + ": 不是本机上的文件";
    case DeletionStage::PhoneMissing: return "删除失败 " + p + ": 未找到手机文件";
    case DeletionStage::PhoneFailed: return "删除失败 " + p + ": 删除手机文件失败: 设备未能删除该文件";
    case DeletionStage::TrashFailed: return "删除失败 " + p + ": 回收站操作失败: " + f.detail;
    case DeletionStage::RemoveFailed: return "删除失败 " + p + ": " + f.detail;
    case DeletionStage::RowFailed: return "数据库记录删除失败 id=" + std::to_string(f.id) + ": " + f.detail;
    case DeletionStage::Unlocked: return p + ": " + kUnlockedText;
  }
  return p;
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

DeleteDuplicatesResult remove_catalogued_files(Database& db, const std::vector<int64_t>& ids,
                                               const DeletionOptions& options, const DeletionServices& services) {
  DeleteDuplicatesResult result;
  result.delete_mode = options.permanent ? "永久删除" : "回收站";
  Door(db, options, services, result).run(ids);
  return result;
}

}  // namespace kolvanet
