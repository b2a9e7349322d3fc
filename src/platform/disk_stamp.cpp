/*
 * Turns stat results into comparable stamps, compares the contents of two files, and judges
 * whether stamps can stand for content on a given file system. The comparison stamps both
 * descriptors before and after reading, so a change noticed in between turns an apparent match
 * into false. The form that takes paths only opens the files and hands over to the form that takes
 * descriptors.
 */
#include "platform/disk_stamp.h"

#include "platform/unix_io.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace kolvanet {
namespace {

int64_t ns(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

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

bool same_bytes(int fa, int fb, uint64_t* bytes_read) {
  struct stat st {};
  if (::fstat(fa, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const DiskStamp sa = stamp_of(st);
  if (::fstat(fb, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const DiskStamp sb = stamp_of(st);
  // Different sizes settle the answer without reading; `bytes_read` is then left untouched.
  if (sa.size != sb.size) return false;
  ::posix_fadvise(fa, 0, 0, POSIX_FADV_SEQUENTIAL);
  ::posix_fadvise(fb, 0, 0, POSIX_FADV_SEQUENTIAL);
  constexpr size_t kPiece = 1 << 20;
  std::unique_ptr<unsigned char[]> ba(new unsigned char[kPiece]), bb(new unsigned char[kPiece]);
  uint64_t total = 0;
  bool equal = true;
  for (off_t at = 0;;) {
    // Both files are read at the same explicit offset, so equal counts mean that the two pieces
    // line up.
    ssize_t na = pread_full(fa, ba.get(), kPiece, uint64_t(at)), nb = pread_full(fb, bb.get(), kPiece, uint64_t(at));
    // Sizes matched at the start, so unequal counts mean that a file changed length meanwhile;
    // that counts as different, as does a read error.
    if (na < 0 || nb < 0 || na != nb) {
      equal = false;
      break;
    }
    total += uint64_t(na) + uint64_t(nb);
    // Both files ended together with no difference found; two empty files arrive here at once and
    // are equal.
    if (na == 0) break;
    if (std::memcmp(ba.get(), bb.get(), size_t(na)) != 0) {
      equal = false;
      break;
    }
    at += na;
  }
  if (bytes_read) *bytes_read += total;
  // Only a match needs confirming: a write during the loop could have touched a part already
  // compared.
  if (equal && (::fstat(fa, &st) != 0 || !stamp_of(st).same_version(sa))) equal = false;
  if (equal && (::fstat(fb, &st) != 0 || !stamp_of(st).same_version(sb))) equal = false;
  return equal;
}

bool same_bytes(const std::string& a, const std::string& b, uint64_t* bytes_read) {
  UniqueFd fa = open_regular_file(a), fb = fa ? open_regular_file(b) : UniqueFd();
  return fa && fb && same_bytes(fa.get(), fb.get(), bytes_read);
}

bool stamps_prove_content(long fs_type) {
  constexpr long kFuse = 0x65735546, kMsdos = 0x4d44, kExfat = 0x2011BAB0;
  return fs_type != kFuse && fs_type != kMsdos && fs_type != kExfat;
}

bool StampTrust::trusted(const std::string& path, uint64_t dev) {
  auto it = by_device_.find(dev);
  // Later files on a known device are answered from the map, without another statfs and without
  // looking at `path`.
  if (it != by_device_.end()) return it->second;
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;  // not remembered: the next file may tell
  return by_device_.emplace(dev, stamps_prove_content(long(fs.f_type))).first->second;
}

}  // namespace kolvanet
