#include "platform/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kolvanet {

std::string ByteSource::read_string(uint64_t off, size_t n) const {
  if (!contains(off, n)) return {};
  std::string s(n, '\0');
  if (!read(off, s.data(), n)) return {};
  return s;
}

bool MemorySource::read(uint64_t off, void* dst, size_t n) const {
  if (!contains(off, n)) return false;
  if (n) std::memcpy(dst, data_.data() + off, n);
  return true;
}

FileSource::FileSource(const std::filesystem::path& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not block the open
  if (fd_ < 0) return;
  struct stat st;
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  size_ = static_cast<uint64_t>(st.st_size);
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
bool pread_all(int fd, char* dst, size_t n, uint64_t off, size_t* got) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, dst + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  *got = done;
  return true;
}
}  // namespace

bool FileSource::read(uint64_t off, void* dst, size_t n) const {
  if (fd_ < 0 || !contains(off, n)) return false;
  char* out = static_cast<char*>(dst);
  if (n >= kBuffer) {  // large reads bypass the buffer
    size_t got = 0;
    return pread_all(fd_, out, n, off, &got) && got == n;
  }
  if (off < buffer_off_ || off + n > buffer_off_ + buffer_.size()) {
    buffer_.resize(kBuffer);
    size_t got = 0;
    if (!pread_all(fd_, buffer_.data(), kBuffer, off, &got)) {
      buffer_.clear();
      return false;
    }
    buffer_.resize(got);
    buffer_off_ = off;
    if (got < n) return false;
  }
  std::memcpy(out, buffer_.data() + (off - buffer_off_), n);
  return true;
}

SliceSource::SliceSource(const ByteSource& base, uint64_t offset, uint64_t length) : base_(base) {
  offset_ = std::min(offset, base.size());
  length_ = std::min(length, base.size() - offset_);
}

bool SliceSource::read(uint64_t off, void* dst, size_t n) const {
  if (!contains(off, n)) return false;
  return base_.read(offset_ + off, dst, n);
}

}  // namespace kolvanet
