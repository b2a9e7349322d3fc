#pragma once
// What the likeness layers computed for a file (a picture hash, a video signature, a document's
// fingerprint), kept for the life of the program keyed by the file's path and stamp, so that a second
// analysis reads again only the files that changed. The stamp is the file as stat(2) sees it: device,
// inode, size and the nanosecond modification and change times; a file that differs in any of them is
// read afresh.
#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace kolvanet {

struct FileStamp {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t modified_ns = 0, changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of a regular file (symbolic links followed); none when it cannot be examined or is no
// regular file.
inline std::optional<FileStamp> file_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
                   int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// Safe from any thread. Holds at most `capacity` files; when full it starts over, so that memory
// stays bounded on catalogues of many millions of files.
template <typename Value>
class FileMemo {
 public:
  explicit FileMemo(size_t capacity = 2'000'000) : capacity_(capacity) {}

  std::optional<Value> find(const std::string& path, const FileStamp& stamp) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(path);
    if (it == entries_.end() || !(it->second.first == stamp)) return std::nullopt;
    return it->second.second;
  }

  void put(const std::string& path, const FileStamp& stamp, Value value) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= capacity_ && !entries_.count(path)) entries_.clear();
    entries_.insert_or_assign(path, std::pair<FileStamp, Value>{stamp, std::move(value)});
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::pair<FileStamp, Value>> entries_;
};

}  // namespace kolvanet
