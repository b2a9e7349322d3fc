/*
 * Holds a file open by descriptor and deletes it in two steps: a rename to a random name in the
 * same folder, then an unlink or a rename back. HeldFile checks identity before it acts on a name,
 * since the name may come to mean another file. AsideJournal syncs the pair of names to disk
 * before the rename, so recover_set_aside_files can undo what a crash left behind. A process-wide
 * set tells other code which paths are aside at the moment. FileLocks takes advisory locks on a
 * group of held files, and recovery respects them.
 */
#include "platform/held_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace kolvanet {
namespace {

std::string system_text(int err) { return std::strerror(err); }

// Original paths of the files this process has set aside now.
std::mutex g_aside_mutex;
// Callers must hold g_aside_mutex for as long as they use the reference.
std::set<std::string>& aside_paths() {
  static std::set<std::string> paths;
  return paths;
}
void mark_aside(const std::string& path, bool aside) {
  std::lock_guard lock(g_aside_mutex);
  if (aside) aside_paths().insert(path);
  else aside_paths().erase(path);
}

// Eight random bytes become 16 hex digits behind the prefix; the buffer has one more place for the
// closing NUL. Random names need no search for a free one.
std::string fresh_aside_name() {
  unsigned char raw[8];
  char hex[2 * sizeof raw + 1];
  randombytes_buf(raw, sizeof raw);
  return std::string(kAsidePrefix) + sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
}

bool exists_at(int dir, const std::string& name) {
  struct stat st {};
  // Errors other than ENOENT count as "exists", so a name that cannot be checked is not taken for
  // free.
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Renames within one folder without replacing anything. File systems without RENAME_NOREPLACE (FUSE,
// NFS) get a look first, then a plain rename.
int rename_no_replace(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two errors mean the flag is unsupported; others, EEXIST among them, are final
  // answers for the caller.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (exists_at(dir, to)) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(dir, from.c_str(), dir, to.c_str());
}

// "name (n).ext" beside "name.ext".
std::string numbered(const std::string& name, int n) {
  const size_t dot = name.rfind('.');
  // A leading dot is no extension: ".profile" becomes ".profile (1)", while "a.tar.gz" with 2
  // becomes "a.tar (2).gz".
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name, ext = has_ext ? name.substr(dot) : "";
  return stem + " (" + std::to_string(n) + ")" + ext;
}

// Renames a set-aside file back to `name` in its folder, or to a free "name (n).ext" beside it when
// that was taken meanwhile. Answers 0, or -1 with errno set.
int rename_back(int dir, const std::string& aside, const std::string& name) {
  std::string target = name;
  for (int n = 1; rename_no_replace(dir, aside, target) != 0; ++n) {
    // Only a taken name is worth another try. The plain name comes first, then "(1)" up to
    // "(1000)"; any other error would recur for each of them.
    if (errno != EEXIST || n > 1000) return -1;
    target = numbered(name, n);
  }
  return 0;
}

bool is_named(std::string_view c) { return !c.empty() && c != "." && c != ".."; }

}  // namespace

bool is_set_aside_name(std::string_view name) { return name.substr(0, kAsidePrefix.size()) == kAsidePrefix; }

bool is_set_aside_now(const std::string& path) {
  std::lock_guard lock(g_aside_mutex);
  return aside_paths().count(path) > 0;
}

HoldResult HeldFile::open(const std::string& path, LastLink last) {
  HoldResult r;
  const size_t slash = path.rfind('/');
  // Needs an absolute path whose last part is a real name; a trailing slash, "." or ".." is
  // refused, because the file is later renamed and unlinked by that name.
  if (path.empty() || path[0] != '/' || slash == std::string::npos || !is_named(path.substr(slash + 1))) {
    r.failure = HoldFailure::NotRegular;
    return r;
  }
  HeldFile f;
  f.path_ = path;
  f.name_ = path.substr(slash + 1);
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  // Later lookups and renames go through this descriptor, so they stay in the same folder even if
  // it is moved or its path is replaced.
  f.dir_.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!f.dir_) {
    r.failure = errno == ENOENT || errno == ENOTDIR ? HoldFailure::Missing : HoldFailure::Unreadable;
    r.detail = system_text(errno);
    return r;
  }
  // Without O_NONBLOCK, opening a FIFO with no writer would hang before its type could be checked.
  // The flag is dropped again once the file is known to be regular.
  int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  if (last == LastLink::Refuse) flags |= O_NOFOLLOW;
  f.fd_.reset(::openat(f.dir_.get(), f.name_.c_str(), flags));
  if (!f.fd_) {
    const int err = errno;
    // With O_NOFOLLOW, ELOOP means the last part is a symbolic link, which gets its own answer.
    r.failure = err == ENOENT || err == ENOTDIR ? HoldFailure::Missing
                : err == ELOOP                  ? HoldFailure::Link
                                                : HoldFailure::Unreadable;
    r.detail = system_text(err);
    return r;
  }
  struct stat st {};
  // Asked of the descriptor, not the path, so it describes the very file that was opened.
  if (::fstat(f.fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    r.failure = HoldFailure::NotRegular;
    return r;
  }
  f.opened_ = stamp_of(st);
  struct stat entry {};
  // True when the name is the file's own directory entry. When a link was followed it is false,
  // and set_aside and remove then refuse, as they would act on the link instead of the file.
  f.own_entry_ = ::fstatat(f.dir_.get(), f.name_.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(entry.st_mode) &&
                 stamp_of(entry).same_file(f.opened_);
  ::fcntl(f.fd_.get(), F_SETFL, ::fcntl(f.fd_.get(), F_GETFL) & ~O_NONBLOCK);
  r.file.emplace(std::move(f));
  return r;
}

HeldFile& HeldFile::operator=(HeldFile&& o) noexcept {
  if (this == &o) return *this;
  // The file held until now is put back before its names and folder descriptor are overwritten.
  // put_back answers with a text on failure; only then is the mark still set and has to be dropped
  // here.
  if (is_set_aside() && put_back()) mark_aside(path_, false);
  path_ = std::move(o.path_);
  name_ = std::move(o.name_);
  aside_ = std::move(o.aside_);
  dir_ = std::move(o.dir_);
  fd_ = std::move(o.fd_);
  own_entry_ = o.own_entry_;
  opened_ = o.opened_;
  // A moved-from string has no guaranteed content. Clearing it keeps the source's destructor from
  // renaming a file it no longer owns.
  o.aside_.clear();
  return *this;
}

HeldFile::~HeldFile() {
  // Destroying the object without remove() undoes a set-aside, so an abandoned deletion restores
  // the file.
  if (is_set_aside() && put_back()) mark_aside(path_, false);  // left aside: the journal tells
}

std::optional<DiskStamp> HeldFile::now() const {
  struct stat st {};
  if (!fd_ || ::fstat(fd_.get(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

bool HeldFile::named_here() const {
  if (!dir_ || is_set_aside()) return false;
  struct stat st {};
  // For a file opened through a link the lookup follows it again, so the answer is whether the
  // link still leads to the same file.
  const int flags = own_entry_ ? AT_SYMLINK_NOFOLLOW : 0;
  return ::fstatat(dir_.get(), name_.c_str(), &st, flags) == 0 && S_ISREG(st.st_mode) &&
         stamp_of(st).same_file(opened_);
}

std::string HeldFile::resolved_path() const {
  if (!fd_) return {};
  // The kernel's link for a descriptor names the file's present path with links resolved.
  const std::string link = "/proc/self/fd/" + std::to_string(fd_.get());
  std::error_code ec;
  auto target = std::filesystem::read_symlink(link, ec);
  return ec ? std::string() : target.string();
}

// Answers nothing on success and an error text otherwise. The order matters: journal record, mark,
// rename. A crash after the rename then finds its record, and other threads see the mark before
// the path vanishes.
std::optional<std::string> HeldFile::set_aside(AsideJournal& journal) {
  if (is_set_aside()) return std::nullopt;
  if (!own_entry_ || !named_here()) return std::string(system_text(ENOENT));
  std::string aside;
  if (auto err = journal.name_for(path_, aside)) return err;
  mark_aside(path_, true);
  if (rename_no_replace(dir_.get(), name_, aside) != 0) {
    // Saved first, because mark_aside could change errno.
    const int err = errno;
    mark_aside(path_, false);
    return system_text(err);
  }
  aside_ = aside;
  adopt_rename();
  // The name may have been swapped for another file between the look and the rename: what was
  // renamed must be this file, else it goes back at once.
  struct stat st {};
  if (::fstatat(dir_.get(), aside_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !stamp_of(st).same_file(opened_)) {
    put_back();
    return std::string("文件在删除时被替换");
  }
  return std::nullopt;
}

// On failure the file stays set aside with its mark, so the call can be repeated. On success it
// may carry a numbered name if the old one was taken.
std::optional<std::string> HeldFile::put_back() {
  if (!is_set_aside()) return std::nullopt;
  if (rename_back(dir_.get(), aside_, name_) != 0) return system_text(errno);
  aside_.clear();
  mark_aside(path_, false);
  adopt_rename();
  return std::nullopt;
}

// Renaming can change a file's ctime, which would later look like an outside change. Only the
// ctime is taken over, and only while identity, size and modification time still match, so a real
// edit keeps showing.
void HeldFile::adopt_rename() {
  auto now = this->now();
  if (now && now->same_file(opened_) && now->size == opened_.size && now->mtime_ns == opened_.mtime_ns)
    opened_.ctime_ns = now->ctime_ns;
}

// Unlinks whichever name the file has now. The descriptor stays open, so the content remains
// readable through it until this object goes.
std::optional<std::string> HeldFile::remove() {
  if (is_set_aside()) {
    if (::unlinkat(dir_.get(), aside_.c_str(), 0) != 0) return system_text(errno);
    aside_.clear();
    mark_aside(path_, false);
    return std::nullopt;
  }
  if (!own_entry_ || !named_here()) return std::string(system_text(ENOENT));
  if (::unlinkat(dir_.get(), name_.c_str(), 0) != 0) return system_text(errno);
  return std::nullopt;
}

FileLocks::FileLocks(std::vector<const HeldFile*> files, std::chrono::milliseconds patience) {
  // A common order by device and inode keeps two groups from each waiting for a file the other has
  // locked. It also puts duplicates side by side for the check below.
  std::sort(files.begin(), files.end(), [](const HeldFile* a, const HeldFile* b) {
    return std::pair(a->opened().dev, a->opened().ino) < std::pair(b->opened().dev, b->opened().ino);
  });
  const auto until = std::chrono::steady_clock::now() + patience;
  const HeldFile* previous = nullptr;
  for (const HeldFile* f : files) {
    // flock belongs to the open file, so a second descriptor of the same file would wait for our
    // own lock until the patience ran out.
    if (previous && previous->opened().same_file(f->opened())) continue;
    previous = f;
    for (;;) {
      // flock has no timeout, so a non-blocking try is repeated every 2 ms. The deadline covers
      // the whole group, not each file.
      if (flock_retry(f->fd(), LOCK_EX | LOCK_NB) == 0) break;
      if (errno != EWOULDBLOCK) return;  // locks not offered: nothing is held
      if (std::chrono::steady_clock::now() >= until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    locked_.push_back(f->fd());
  }
  held_ = true;
}

FileLocks::~FileLocks() {
  // Works on plain descriptor numbers, so the HeldFile objects must outlive this one.
  for (auto it = locked_.rbegin(); it != locked_.rend(); ++it) flock_retry(*it, LOCK_UN);
}

AsideJournal::AsideJournal(std::filesystem::path file) : file_(std::move(file)) {}

AsideJournal::~AsideJournal() = default;

// One record a line: the set-aside name, a space, the original path's length in bytes, a colon, the
// path (which may hold any byte but NUL), and a newline.
namespace {
// "/a/b.txt" is written as the set-aside name followed by " 8:/a/b.txt". The length lets a path
// contain spaces, colons or newlines.
std::string record_of(const std::string& path, const std::string& aside_name) {
  return aside_name + " " + std::to_string(path.size()) + ":" + path + "\n";
}
}  // namespace

// Both callers hold mutex_. The sync has to succeed before they hand out a name, since a rename
// relies on its record being on disk.
std::optional<std::string> AsideJournal::write(const std::string& records) {
  if (!fd_) fd_.reset(::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd_) return system_text(errno);
  if (!write_all(fd_.get(), records)) return system_text(errno);
  if (::fdatasync(fd_.get()) != 0) return system_text(errno);
  return std::nullopt;
}

// Writes the records of many paths with one sync instead of one for each file. Names enter
// reserved_ only after that, so a failed write leaves none to be used.
std::optional<std::string> AsideJournal::reserve(const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  std::string records;
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& p : paths) {
    if (reserved_.count(p)) continue;
    names.emplace_back(p, fresh_aside_name());
    records += record_of(p, names.back().second);
  }
  if (records.empty()) return std::nullopt;
  if (auto err = write(records)) return err;
  for (auto& [p, n] : names) reserved_.emplace(std::move(p), std::move(n));
  return std::nullopt;
}

std::optional<std::string> AsideJournal::name_for(const std::string& path, std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = reserved_.find(path);
  if (it != reserved_.end()) {
    // A reservation is used up by its first taker; setting the same path aside again gets a new
    // name and a new record.
    name = std::move(it->second);
    reserved_.erase(it);
    return std::nullopt;
  }
  name = fresh_aside_name();
  return write(record_of(path, name));
}

// Call this only when no file is set aside any more: without its record, one left behind could not
// be restored after a crash. Appending continues at the new end, so the journal can be used again.
void AsideJournal::clear() {
  std::lock_guard lock(mutex_);
  reserved_.clear();
  if (!fd_) return;
  if (::ftruncate(fd_.get(), 0) == 0) ::fdatasync(fd_.get());
}

size_t recover_set_aside_files(const std::filesystem::path& journal) {
  std::string text;
  {
    UniqueFd fd(::open(journal.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    char buf[65536];
    for (ssize_t n; (n = read_some(fd.get(), buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  }
  size_t restored = 0;
  bool all_settled = true;
  for (size_t at = 0; at < text.size();) {
    const size_t space = text.find(' ', at), colon = space == std::string::npos ? space : text.find(':', space);
    // A malformed record ends the reading, because the start of the next one cannot be found
    // without its length.
    if (colon == std::string::npos) break;
    const std::string aside = text.substr(at, space - at);
    size_t length = 0;
    try {
      length = std::stoull(text.substr(space + 1, colon - space - 1));
    } catch (const std::exception&) {
      break;
    }
    if (colon + 1 + length >= text.size() + 1) break;
    const std::string path = text.substr(colon + 1, length);
    at = colon + 1 + length + 1;
    const size_t slash = path.rfind('/');
    // The name must carry the prefix and contain no slash, so a record can only lead to a
    // set-aside file in the folder of its path.
    if (!is_set_aside_name(aside) || aside.find('/') != std::string::npos || slash == std::string::npos) continue;
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    UniqueFd dir_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const int dir = dir_fd.get();
    if (!dir_fd) {
      // A folder that is gone has nothing to restore. Other errors may pass, so they keep the
      // journal for a later run.
      all_settled = all_settled && errno == ENOENT;
      continue;
    }
    UniqueFd fd(::openat(dir, aside.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // A process that is still deleting may hold this lock through FileLocks; its file must not be
    // renamed under it.
    if (fd && flock_retry(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      rename_back(dir, aside, path.substr(slash + 1));
      // Counted by whether the set-aside name is gone, not by the rename's answer.
      restored += !exists_at(dir, aside);
      all_settled = all_settled && !exists_at(dir, aside);
    } else if (fd) {
      all_settled = false;  // a live deletion holds it
    }
  }
  // Emptied only when nothing is left to retry; otherwise the records stay for the next run.
  if (all_settled) ::truncate(journal.c_str(), 0);
  return restored;
}

}  // namespace kolvanet
