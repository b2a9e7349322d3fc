#pragma once
// What a file on disk is right now: the (device, inode) it resolves to and the version of its
// content (size, modification and change times to the nanosecond). Two paths with one (device,
// inode) are one file; a stamp that differs from an earlier one means the file was replaced or
// written since (a change time moves on every write, rename or `touch -r`).
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace kolvanet {

struct DiskStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t nlink = 0;  // names of the inode; not part of the version
  // The modification time in whole seconds (rounded down, as stat's tv_sec).
  int64_t mtime_seconds() const { return mtime_ns / 1000000000 - (mtime_ns % 1000000000 < 0); }
  bool same_file(const DiskStamp& o) const { return dev == o.dev && ino == o.ino; }
  bool same_version(const DiskStamp& o) const {
    return same_file(o) && size == o.size && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
  }
};

DiskStamp stamp_of(const struct stat& st);
// The stamp of the regular file a local path resolves to (links followed); none when it is not there
// or is not a regular file.
std::optional<DiskStamp> disk_stamp(const std::string& path);
// Whether two regular files hold the same bytes now, read side by side and stopped at the first
// difference; false when either cannot be read or changes while it is read. Adds the bytes read.
bool same_bytes(const std::string& a, const std::string& b, uint64_t* bytes_read = nullptr);
// The same for two open files, read from their starts.
bool same_bytes(int a, int b, uint64_t* bytes_read = nullptr);

// Whether an unchanged stamp shows unchanged content on a file's file system: the kernel moves the
// change time on every write, rename or `touch -r` of most, but FUSE file systems (exFAT and NTFS
// through FUSE among them) and the FAT family keep it equal to the modification time, which a tool can
// put back after an edit. Remembers each device's answer while it lives.
class StampTrust {
 public:
  bool trusted(const std::string& path, uint64_t dev);

 private:
  std::unordered_map<uint64_t, bool> by_device_;
};
// The same for one file system's type (statfs's f_type).
bool stamps_prove_content(long fs_type);

}  // namespace kolvanet
