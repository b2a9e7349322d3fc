#include "platform/disk_stamp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace kolvanet {
namespace {

int64_t ns(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

int open_regular(const std::string& path, DiskStamp& stamp) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  stamp = stamp_of(st);
  return fd;
}

// Reads up to `size` bytes; answers how many (short only at the end of the file), or -1.
ssize_t read_some(int fd, unsigned char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += size_t(n);
  }
  return ssize_t(done);
}

}  // namespace

DiskStamp stamp_of(const struct stat& st) {
  return DiskStamp{uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size), ns(st.st_mtim), ns(st.st_ctim),
                   uint64_t(st.st_nlink)};
}

std::optional<DiskStamp> disk_stamp(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stamp_of(st);
}

bool same_bytes(const std::string& a, const std::string& b, uint64_t* bytes_read) {
  DiskStamp sa, sb;
  int fa = open_regular(a, sa);
  if (fa < 0) return false;
  int fb = open_regular(b, sb);
  if (fb < 0) {
    ::close(fa);
    return false;
  }
  bool equal = sa.size == sb.size;
  if (equal) {
    ::posix_fadvise(fa, 0, 0, POSIX_FADV_SEQUENTIAL);
    ::posix_fadvise(fb, 0, 0, POSIX_FADV_SEQUENTIAL);
    constexpr size_t kPiece = 1 << 20;
    std::unique_ptr<unsigned char[]> ba(new unsigned char[kPiece]), bb(new unsigned char[kPiece]);
    uint64_t total = 0;
    for (;;) {
      ssize_t na = read_some(fa, ba.get(), kPiece), nb = read_some(fb, bb.get(), kPiece);
      if (na < 0 || nb < 0 || na != nb) {
        equal = false;
        break;
      }
      total += uint64_t(na) + uint64_t(nb);
      if (na == 0) break;
      if (std::memcmp(ba.get(), bb.get(), size_t(na)) != 0) {
        equal = false;
        break;
      }
    }
    if (bytes_read) *bytes_read += total;
    struct stat after {};
    if (equal && (::fstat(fa, &after) != 0 || !stamp_of(after).same_version(sa))) equal = false;
    if (equal && (::fstat(fb, &after) != 0 || !stamp_of(after).same_version(sb))) equal = false;
  }
  ::close(fa);
  ::close(fb);
  return equal;
}

}  // namespace kolvanet
