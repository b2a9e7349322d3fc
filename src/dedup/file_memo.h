#pragma once
// What the likeness layers computed for a file (a picture hash, a video signature, a document's
// fingerprint), kept in the duplicate finder's state for the life of the application
// (DedupState::memos) keyed by the file's path and stamp, so that a second analysis reads again only
// the files that changed: an entry holds for one version of the file (its device, inode, size and
// nanosecond modification and change times, disk_stamp.h).
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/app_handle.h"
#include "platform/disk_stamp.h"

namespace kolvanet {

// Whether the file at `path` is still the version `before` (read after computing, so that a file
// written meanwhile is not remembered).
inline bool unchanged_since(const std::string& path, const DiskStamp& before) {
  const auto now = disk_stamp(path);
  return now && now->same_version(before);
}

// Safe from any thread. Holds at most `capacity` files; when full it starts over, so that memory
// stays bounded on catalogues of many millions of files.
template <typename Value>
class FileMemo {
 public:
  explicit FileMemo(size_t capacity = 2'000'000) : capacity_(capacity) {}

  std::optional<Value> find(const std::string& path, const DiskStamp& stamp) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(path);
    if (it == entries_.end() || !it->second.first.same_version(stamp)) return std::nullopt;
    return it->second.second;
  }

  void put(const std::string& path, const DiskStamp& stamp, Value value) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= capacity_ && !entries_.count(path)) entries_.clear();
    entries_.insert_or_assign(path, std::pair<DiskStamp, Value>{stamp, std::move(value)});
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
  std::unordered_map<std::string, std::pair<DiskStamp, Value>> entries_;
};

// The memos of the likeness layers, one per kind of value (each layer's own record type), made on
// first use. Safe from any thread.
class LikenessMemos {
 public:
  template <typename Value>
  FileMemo<Value>& of() {
    return *memos_.obtain<FileMemo<Value>>();
  }

 private:
  StateRegistry memos_;
};

}  // namespace kolvanet
