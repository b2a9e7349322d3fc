#include "deletion/deletion_door.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <cerrno>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "base/local_time.h"
#include "base/vocabulary.h"
#include "db/file_rows.h"
#include "phone/phone_access.h"
#include "phone/phone_paths.h"
#include "platform/held_file.h"
#include "platform/unix_io.h"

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
  std::optional<std::string> modified_at;
};

constexpr const char* kRowColumns =
    "id, file_path, file_size, source, COALESCE(source_type, ''), COALESCE(device_id, ''), sha256_hash, "
    "sha256_size, sha256_mtime_ns, sha256_ctime_ns, sha256_dev, sha256_inode, modified_at";

std::optional<Row> read_row(Statement& st) {
  if (st.is_null(1) || st.is_null(2) || st.is_null(3)) return std::nullopt;
  Row r{st.int64(0), st.text(1),     st.int64(2),  st.text(3),     st.text(4),
        st.text(5),  st.opt_text(6), std::nullopt, st.opt_text(12)};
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

// The folder of the catalogue file, where the deletion lock and journal live; none for a catalogue
// in memory.
std::optional<std::filesystem::path> catalogue_folder(Database& db) {
  try {
    auto file = db.conn()->query_text("SELECT file FROM pragma_database_list WHERE name = 'main'");
    if (file && !file->empty()) return std::filesystem::path(*file).parent_path();
  } catch (const DbError&) {
  }
  return std::nullopt;
}

// The deletion lock of the catalogue's data folder, held while it lives (closing releases it).
class DeletionLock {
 public:
  DeletionLock(const std::filesystem::path& folder, bool wait)
      : fd_(::open((folder / kDeletionLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ && flock_retry(fd_.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) fd_.reset();
  }
  bool held() const { return bool(fd_); }

 private:
  UniqueFd fd_;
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

bool touches(const StoredGroup& g, const std::unordered_set<int64_t>& requested) {
  for (const auto& m : g.members)
    if (requested.count(m.file_id)) return true;
  return false;
}

GroupView view_of(const std::vector<StoredGroup>& groups, const std::unordered_set<int64_t>& requested) {
  GroupView v;
  for (const auto& g : groups) {
    if (!touches(g, requested)) continue;
    const Relation rel = g.identical ? Relation::Identical : Relation::Alike;
    for (const auto& f : g.members) {
      if (f.seen) v.seen.emplace(f.file_id, *f.seen);
      if (!requested.count(f.file_id)) continue;
      auto& out = v.peers[f.file_id];
      for (const auto& o : g.members)
        if (o.file_id != f.file_id) out.push_back({o.file_id, rel, o.seen});
    }
  }
  return v;
}

// Where a member stands for the group-wide rule.
enum class Presence { There, Gone, InTrash };

// The requested files that stay so that no stored group loses every member that is still on disk
// outside a Trash: in such a group, the first requested member (in the group's order) that is there.
// Each answers why: the request named every member, or the others are gone or lie in a Trash.
std::unordered_map<int64_t, DeletionStage> files_to_keep(Database& db, const std::vector<StoredGroup>& groups,
                                                         const std::unordered_set<int64_t>& requested) {
  auto presence = [&](int64_t id) {
    auto r = row_of(db, id);
    if (!r) return Presence::Gone;
    if (!is_local(*r)) return Presence::There;
    if (!disk_stamp(r->path)) return Presence::Gone;
    return lies_in_trash(r->path) ? Presence::InTrash : Presence::There;
  };
  std::unordered_map<int64_t, DeletionStage> keep;
  for (const auto& g : groups) {
    if (!touches(g, requested)) continue;
    bool survivor = false, others = false, in_trash = false;
    for (const auto& f : g.members) {
      const bool stays = !requested.count(f.file_id) || keep.count(f.file_id);
      if (!stays) continue;
      const Presence p = presence(f.file_id);
      others = others || !requested.count(f.file_id);
      in_trash = in_trash || p == Presence::InTrash;
      if (p == Presence::There) {
        survivor = true;
        break;
      }
    }
    if (survivor) continue;
    const DeletionStage why = !others    ? DeletionStage::KeptLast
                              : in_trash ? DeletionStage::CopyInTrash
                                         : DeletionStage::CopyGone;
    for (const auto& f : g.members)
      if (requested.count(f.file_id) && presence(f.file_id) == Presence::There) {
        keep.emplace(f.file_id, why);
        break;
      }
  }
  return keep;
}

// Which failure says most about why no copy could stay: the first candidate's own reason ranks
// below a change, a Trash or a lock met on any candidate.
int rank(DeletionStage s) {
  switch (s) {
    case DeletionStage::CopyChanged: return 4;
    case DeletionStage::CopyInTrash: return 3;
    case DeletionStage::Unlocked: return 2;
    case DeletionStage::CopyGone: return 1;
    default: return 0;
  }
}

// Whether a held file is still as it was when opened.
bool unchanged(const HeldFile& f) {
  auto now = f.now();
  return now && now->same_version(f.opened());
}

struct Failure {
  DeletionStage stage = DeletionStage::NoOtherCopy;
  std::string detail;
};

// What became of one target.
struct Outcome {
  std::optional<Failure> failure;  // none: deleted
  std::optional<DiskStamp> local;  // a deleted local file as it was
  uint64_t phone_bytes = 0;        // a deleted phone file's size
};

// One deletion call. Every target is decided on its own; the copies of an analysis on this computer
// are checked on a few threads at once (each holds its files locked, so they cannot act on one file
// together), since a disk serves several reads far faster than one at a time. The results are
// reported in the order of the request.
class Door {
 public:
  Door(Database& db, const DeletionOptions& options, const SourceGuard& guard, const DeletionServices& services,
       DeleteDuplicatesResult& result)
      : db_(db), options_(options), guard_(guard), services_(services), result_(result) {}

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
    std::vector<Outcome> outcomes(targets.size());
    if (targets.empty()) return finish(targets, outcomes);

    const auto folder = catalogue_folder(db_);
    std::optional<DeletionLock> lock;
    if (folder) lock.emplace(*folder, true);
    if (!folder || !lock->held()) {
      for (auto& o : outcomes) o.failure = Failure{DeletionStage::Unlocked, ""};
      return finish(targets, outcomes);
    }
    journal_.emplace(*folder / kDeletionJournalFile);
    if (options_.keep_a_copy) {
      const auto groups = services_.stored_groups();
      view_ = view_of(groups, requested);
      keep_ = files_to_keep(db_, groups, requested);
    }
    // The files still to go: a copy among them is no copy that stays.
    pending_ = requested;
    for (const auto& [id, why] : keep_) pending_.erase(id);

    // Each target first passes the checks that need no disk, in order; the copies of an analysis on
    // this computer then go through the workers, everything else here.
    std::vector<size_t> copies;
    for (size_t i = 0; i < targets.size(); ++i) {
      const Row& t = targets[i];
      if (auto it = keep_.find(t.id); it != keep_.end()) {
        outcomes[i].failure = Failure{it->second, ""};
      } else if (auto refusal = guard_(t.source, t.kind)) {
        outcomes[i].failure = Failure{DeletionStage::Refused, *refusal};
      } else if (is_phone(t)) {
        outcomes[i] = take(t, [&] { return delete_phone(t); });
      } else if (t.path.empty() || t.path[0] != '/') {
        outcomes[i].failure = Failure{DeletionStage::NotLocal, ""};
      } else if (!options_.keep_a_copy) {
        outcomes[i] = take(t, [&] { return delete_local(t); });
      } else {
        copies.push_back(i);
        continue;
      }
      if (outcomes[i].failure) pending_.erase(t.id);  // it stays: a copy that stays for the others
    }
    if (!copies.empty()) {
      // The set-aside names are noted in the journal together, with one sync.
      std::vector<std::string> paths;
      for (size_t i : copies) paths.push_back(targets[i].path);
      journal_->reserve(paths);  // when it fails, each rename notes its own
      std::atomic<size_t> next{0};
      auto work = [&] {
        for (size_t k; (k = next.fetch_add(1)) < copies.size();) {
          const Row& t = targets[copies[k]];
          try {
            outcomes[copies[k]] = take(t, [&] { return delete_local(t); });
          } catch (const std::exception& e) {  // a file left set aside went back with its holder
            outcomes[copies[k]].failure = Failure{DeletionStage::RemoveFailed, e.what()};
          }
        }
      };
      std::vector<std::thread> workers;
      for (size_t w = 1; w < std::min(kWorkers, copies.size()); ++w) workers.emplace_back(work);
      work();
      for (auto& w : workers) w.join();
    }
    journal_->clear();
    finish(targets, outcomes);
  }

 private:
  // How many copies are checked at once.
  static constexpr size_t kWorkers = 4;

  bool row_exists(int64_t id) {
    auto c = db_.conn();
    return c->query_int64("SELECT 1 FROM files WHERE id = ?1", id).has_value();
  }

  // Runs the deletion of one target: it is no longer pending while it is decided, and once deleted
  // it is no copy that stays for anyone.
  template <typename F>
  Outcome take(const Row& t, F&& decide) {
    {
      std::lock_guard lock(mutex_);
      pending_.erase(t.id);
    }
    Outcome o = decide();
    if (!o.failure) {
      std::lock_guard lock(mutex_);
      deleted_.insert(t.id);
    }
    return o;
  }

  bool unavailable(int64_t id) {
    std::lock_guard lock(mutex_);
    return pending_.count(id) || deleted_.count(id);
  }

  // The state of a local file as the analysis saw it: its group membership, else its digest's stamp.
  std::optional<DiskStamp> seen_of(const Row& r) const {
    auto it = view_.seen.find(r.id);
    if (it != view_.seen.end()) return it->second;
    return r.hashed;
  }

  // Catalogue rows that share the target's digest (its digest trusted to find them only while the
  // target is the file that was hashed; the bytes decide).
  std::vector<Candidate> digest_twins(const Row& t, const DiskStamp& now) {
    std::vector<Candidate> out;
    if (!t.digest || !t.hashed || !t.hashed->same_version(now)) return out;
    auto c = db_.conn();
    auto st = c->prepare("SELECT id FROM files WHERE sha256_hash = ?1 AND file_size = ?2 AND id != ?3");
    st.bind_all(*t.digest, t.size, t.id);
    while (st.step()) out.push_back({st.int64(0), Relation::Identical, std::nullopt});
    return out;
  }

  // Why a phone file cannot be a copy that stays (not found, or not of its row's size); none when it can.
  std::optional<DeletionStage> phone_copy_missing(const Row& r) {
    if (!services_.phone_file_size) return DeletionStage::CopyGone;
    auto size = services_.phone_file_size(r.device_id, phone_path_of(r.device_id, r.path));
    if (!size) return DeletionStage::CopyGone;
    if (*size != uint64_t(std::max<int64_t>(r.size, 0))) return DeletionStage::CopyChanged;
    return std::nullopt;
  }

  // The candidates for the copy that stays: identical content first.
  std::vector<Candidate> candidates_of(const Row& t, const DiskStamp& now) {
    std::vector<Candidate> out = digest_twins(t, now);
    auto it = view_.peers.find(t.id);
    if (it != view_.peers.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    std::stable_partition(out.begin(), out.end(), [](const Candidate& c) { return c.relation == Relation::Identical; });
    std::vector<Candidate> unique;
    std::unordered_set<int64_t> identical, alike;
    for (auto& c : out)
      if ((c.relation == Relation::Identical ? identical : alike).insert(c.id).second) unique.push_back(std::move(c));
    return unique;
  }

  // The target goes: deleted for good from where it is set aside, or put back and moved to the Trash.
  std::optional<Failure> remove(const Row& t, HeldFile& target) {
    if (options_.permanent) {
      if (auto err = target.remove()) {
        target.put_back();
        return Failure{DeletionStage::RemoveFailed, *err};
      }
    } else {
      if (auto err = target.put_back()) return Failure{DeletionStage::TrashFailed, *err};
      if (!target.named_here()) return Failure{DeletionStage::Changed, ""};
      if (auto err = to_trash(t.path)) return Failure{DeletionStage::TrashFailed, *err};
    }
    return std::nullopt;
  }

  // Files of removable drives go to that drive's own Trash; when it has none, nothing is removed. One
  // move at a time: the Trash's own bookkeeping is not made for several threads.
  std::optional<std::string> to_trash(const std::string& path) {
    std::lock_guard lock(trash_mutex_);
    return services_.trash->move_to_trash(path);
  }

  // Tries one candidate as the copy that stays: answers none when the target was deleted on its
  // strength, else why not. `stop` is set when no other candidate can help (the target itself is
  // not what was seen, or removing it failed).
  std::optional<Failure> attempt(const Row& t, HeldFile& target, const Candidate& c, bool& stop) {
    if (c.id == t.id || unavailable(c.id)) return Failure{};
    auto row = row_of(db_, c.id);
    if (!row || is_cloud(*row)) return Failure{DeletionStage::CopyGone, ""};
    const bool gated = c.relation == Relation::Alike && options_.permanent && !options_.not_identical_confirmed;
    if (is_phone(*row)) {
      // Its bytes cannot be compared here, and it cannot be this computer's file seen another way.
      if (auto why = phone_copy_missing(*row)) return Failure{*why, ""};
      stop = true;
      if (options_.permanent && !options_.not_identical_confirmed) return Failure{DeletionStage::NotIdentical, ""};
      FileLocks locks({&target}, kFileLockPatience);
      if (!locks.held()) return Failure{DeletionStage::Unlocked, ""};
      if (!target.named_here() || !unchanged(target)) return Failure{DeletionStage::Changed, ""};
      if (auto err = target.set_aside(*journal_)) return Failure{DeletionStage::RemoveFailed, *err};
      return remove(t, target);
    }
    if (!is_local(*row)) return Failure{};
    if (lies_in_trash(row->path)) return Failure{DeletionStage::CopyInTrash, ""};
    auto held = HeldFile::open(row->path, HeldFile::LastLink::Follow);
    if (!held.file)
      return Failure{held.failure == HoldFailure::Missing ? DeletionStage::CopyGone : DeletionStage::CopyChanged, ""};
    HeldFile& copy = *held.file;
    if (copy.opened().same_file(target.opened())) return Failure{};  // the target by another name
    if (lies_in_trash(copy.resolved_path())) return Failure{DeletionStage::CopyInTrash, ""};
    const std::optional<DiskStamp> seen = c.seen ? c.seen : seen_of(*row);
    if (!seen || !copy.opened().same_version(*seen)) return Failure{DeletionStage::CopyChanged, ""};

    FileLocks locks({&target, &copy}, kFileLockPatience);
    if (!locks.held()) return Failure{DeletionStage::Unlocked, ""};
    // Both again, now that no other deletion can act on them.
    if (!target.named_here() || !unchanged(target)) {
      stop = true;
      return Failure{DeletionStage::Changed, ""};
    }
    if (!copy.named_here()) return Failure{DeletionStage::CopyGone, ""};
    if (!unchanged(copy)) return Failure{DeletionStage::CopyChanged, ""};
    if (gated) {
      stop = true;
      return Failure{DeletionStage::NotIdentical, ""};
    }
    if (auto err = target.set_aside(*journal_)) {
      stop = true;
      return Failure{options_.permanent ? DeletionStage::RemoveFailed : DeletionStage::TrashFailed, *err};
    }
    // With the target away, the copy is opened afresh: the target seen another way is gone now, or
    // shows the change its setting aside made.
    auto again = HeldFile::open(row->path, HeldFile::LastLink::Follow);
    if (!again.file || !again.file->opened().same_file(copy.opened()) ||
        !again.file->opened().same_version(copy.opened())) {
      target.put_back();
      return Failure{again.file ? DeletionStage::CopyChanged : DeletionStage::CopyGone, ""};
    }
    if (c.relation == Relation::Identical) {
      uint64_t bytes = 0;
      const bool equal = same_bytes(target.fd(), again.file->fd(), &bytes);
      bytes_compared_ += bytes;
      if (!equal) {
        target.put_back();
        return Failure{DeletionStage::CopyChanged, ""};
      }
    }
    stop = true;
    return remove(t, target);
  }

  // A copy of an analysis: goes only while a copy of it stays.
  std::optional<Failure> delete_copy(const Row& t, HeldFile& target) {
    const auto seen = seen_of(t);
    const DiskStamp& now = target.opened();
    if (seen ? !now.same_version(*seen) : now.size != t.size) return Failure{DeletionStage::Changed, ""};
    Failure why;
    for (const auto& c : candidates_of(t, now)) {
      bool stop = false;
      auto f = attempt(t, target, c, stop);
      if (!f) return std::nullopt;
      if (stop) return f;
      if (rank(f->stage) > rank(why.stage)) why = *f;
    }
    return why;
  }

  // The one file a user chose: goes while it is still the file its row describes.
  std::optional<Failure> delete_chosen(const Row& t, HeldFile& target) {
    auto matches_row = [&](const DiskStamp& s) {
      if (s.size != t.size) return false;
      if (t.modified_at && local_time_text(std::time_t(s.mtime_seconds())) != *t.modified_at) return false;
      return !t.digest || !t.hashed || t.hashed->same_file(s);
    };
    if (!matches_row(target.opened())) return Failure{DeletionStage::ChangedSinceScan, ""};
    FileLocks locks({&target}, kFileLockPatience);
    if (!locks.held()) return Failure{DeletionStage::Unlocked, ""};
    if (!target.named_here() || !unchanged(target)) return Failure{DeletionStage::ChangedSinceScan, ""};
    if (options_.permanent) {
      if (auto err = target.remove()) return Failure{DeletionStage::RemoveFailed, *err};
    } else if (auto err = to_trash(t.path)) {
      return Failure{DeletionStage::TrashFailed, *err};
    }
    return std::nullopt;
  }

  Outcome delete_local(const Row& t) {
    Outcome o;
    auto held = HeldFile::open(t.path);
    if (!held.file) {
      switch (held.failure) {
        case HoldFailure::Missing: o.failure = Failure{DeletionStage::Missing, ""}; break;
        case HoldFailure::Unreadable:
          o.failure =
              Failure{options_.permanent ? DeletionStage::RemoveFailed : DeletionStage::TrashFailed, held.detail};
          break;
        default:  // a link or a folder where the file was
          o.failure = Failure{options_.keep_a_copy ? DeletionStage::Changed : DeletionStage::ChangedSinceScan, ""};
      }
      return o;
    }
    HeldFile& target = *held.file;
    const DiskStamp now = target.opened();
    o.failure = options_.keep_a_copy ? delete_copy(t, target) : delete_chosen(t, target);
    if (!o.failure) o.local = now;
    return o;
  }

  Outcome delete_phone(const Row& t) {
    Outcome o;
    const std::string phone_path = phone_path_of(t.device_id, t.path);
    auto size = services_.phone_file_size ? services_.phone_file_size(t.device_id, phone_path) : std::nullopt;
    if (!size) {
      o.failure = Failure{DeletionStage::PhoneMissing, ""};
      return o;
    }
    if (options_.keep_a_copy) {
      if (t.size >= 0 && *size != uint64_t(t.size)) {
        o.failure = Failure{DeletionStage::Changed, ""};
        return o;
      }
      // A phone file has no Trash and its bytes are not compared: its copy that stays must be there,
      // and it goes only when the user confirmed that alike is enough.
      bool found = false;
      for (const auto& c : candidates_of(t, DiskStamp{})) {
        if (c.id == t.id || unavailable(c.id)) continue;
        auto row = row_of(db_, c.id);
        if (!row || is_cloud(*row)) continue;
        if (is_phone(*row)) {
          if (phone_copy_missing(*row)) continue;
        } else {
          if (!is_local(*row) || lies_in_trash(row->path)) continue;
          auto now = disk_stamp(row->path);
          const auto seen = c.seen ? c.seen : seen_of(*row);
          if (!now || !seen || !now->same_version(*seen)) continue;
        }
        found = true;
        break;
      }
      if (!found) {
        o.failure = Failure{DeletionStage::NoOtherCopy, ""};
        return o;
      }
      if (!options_.not_identical_confirmed) {
        o.failure = Failure{DeletionStage::NotIdentical, ""};
        return o;
      }
    }
    if (!services_.delete_phone_file || !services_.delete_phone_file(t.device_id, phone_path)) {
      o.failure = Failure{DeletionStage::PhoneFailed, ""};
      return o;
    }
    o.phone_bytes = uint64_t(std::max<int64_t>(t.size, 0));
    return o;
  }

  // The outcomes in the order of the request, the catalogue rows of the deleted files, their
  // thumbnails and "file:deleted".
  void finish(const std::vector<Row>& targets, const std::vector<Outcome>& outcomes) {
    std::vector<std::string> done_paths;
    std::map<std::pair<uint64_t, uint64_t>, Inode> inodes;
    for (size_t i = 0; i < targets.size(); ++i) {
      const Row& t = targets[i];
      const Outcome& o = outcomes[i];
      if (o.failure) {
        result_.failures.push_back({t.id, t.path, o.failure->stage, o.failure->detail});
        continue;
      }
      result_.deleted_ids.push_back(t.id);
      done_paths.push_back(t.path);
      ++result_.files_deleted;
      result_.bytes_freed += o.phone_bytes;
      if (o.local) {
        auto& inode = inodes[{o.local->dev, o.local->ino}];
        inode.size = uint64_t(std::max<int64_t>(o.local->size, 0));
        inode.nlink = std::max<uint64_t>(o.local->nlink, 1);
        ++inode.names;
      }
    }
    result_.bytes_compared = bytes_compared_;
    // Space counts as freed once every name of a file went.
    for (const auto& [key, inode] : inodes)
      if (inode.names >= inode.nlink) result_.bytes_freed += inode.size;
    write_rows();
    for (size_t i = 0; i < result_.deleted_ids.size(); ++i) {
      services_.remove_cached_thumbnail(done_paths[i]);
      gone_.insert(result_.deleted_ids[i]);
    }
    for (const auto& [id, text] : row_failures_) result_.failures.push_back({id, "", DeletionStage::RowFailed, text});
    for (const auto& f : result_.failures) result_.errors.push_back(duplicate_failure_text(f));
    services_.forget_members(gone_);
    if (services_.app)
      for (int64_t id : result_.deleted_ids) services_.app->emit("file:deleted", id);
  }

  // The files are gone: their rows go, even when the log cannot be written.
  void write_rows() {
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

  struct Inode {
    uint64_t size = 0, nlink = 1, names = 0;
  };

  Database& db_;
  const DeletionOptions& options_;
  const SourceGuard& guard_;
  const DeletionServices& services_;
  DeleteDuplicatesResult& result_;
  std::optional<AsideJournal> journal_;
  GroupView view_;
  std::unordered_map<int64_t, DeletionStage> keep_;
  std::mutex mutex_;  // guards pending_ and deleted_ while the workers run
  std::mutex trash_mutex_;
  std::unordered_set<int64_t> pending_, deleted_, gone_;
  std::atomic<uint64_t> bytes_compared_{0};
  std::vector<std::pair<int64_t, std::string>> row_failures_;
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
    case DeletionStage::CopyGone: return p + ": " + kCopyGoneText;
    case DeletionStage::CopyChanged: return p + ": " + kCopyChangedText;
    case DeletionStage::CopyInTrash: return p + ": " + kCopyInTrashText;
    case DeletionStage::ChangedSinceScan: return "删除失败 " + p + ": " + kChangedSinceScanText;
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
      w->execute("INSERT INTO sync_ops (op_type, device_id, device_type, file_path, file_name, file_size, payload) "
                 "VALUES ('delete', ?1, ?2, ?3, ?4, ?5, ?6)",
                 device_id, "电脑端", row.text(0), row.text(1), row.int64(2), payload);
    }
  });
}

DeleteDuplicatesResult remove_catalogued_files(Database& db, const std::vector<int64_t>& ids,
                                               const DeletionOptions& options, const SourceGuard& guard,
                                               const DeletionServices& services) {
  if (!guard) throw std::invalid_argument("remove_catalogued_files: no source guard");
  DeleteDuplicatesResult result;
  result.delete_mode = options.permanent ? "永久删除" : "回收站";
  Door(db, options, guard, services, result).run(ids);
  return result;
}

size_t recover_deletions(Database& db) {
  const auto folder = catalogue_folder(db);
  if (!folder) return 0;
  // A live deletion of this catalogue holds the lock and settles its own files.
  DeletionLock lock(*folder, false);
  if (!lock.held()) return 0;
  return recover_set_aside_files(*folder / kDeletionJournalFile);
}

}  // namespace kolvanet
