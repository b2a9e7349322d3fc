/*
 * Serves byte ranges from memory, from a file or from part of another source, through one read()
 * that either fills the whole request or fails. A slice adds its own offset and passes the read to
 * its base, so slices can be nested.
 */
#include "platform/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kolvanet {

std::string ByteSource::read_string(uint64_t off, size_t n) const {
  // Tested before the string is made, so that a huge length from a damaged file allocates nothing.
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
  struct stat st {};
  owned_ = open_regular_file(path, &st);  // a FIFO must not block the open
  fd_ = owned_.get();
  if (owned_) size_ = static_cast<uint64_t>(st.st_size);
}

FileSource::~FileSource() = default;

bool FileSource::read(uint64_t off, void* dst, size_t n) const {
  if (fd_ < 0 || !contains(off, n)) return false;
  char* out = static_cast<char*>(dst);
  if (n >= kBuffer) return pread_full(fd_, out, n, off) == ssize_t(n);  // large reads bypass the buffer
  // In a long file, a fill at 100 holds the bytes up to 8292; 20 bytes at 8280 end at 8300, so the
  // buffer is filled anew from 8280.
  if (off < buffer_off_ || off + n > buffer_off_ + buffer_.size()) {
    buffer_.resize(kBuffer);
    const ssize_t got = pread_full(fd_, buffer_.data(), kBuffer, off);
    if (got < 0) {
      buffer_.clear();
      return false;
    }
    buffer_.resize(size_t(got));
    buffer_off_ = off;
    if (size_t(got) < n) return false;
  }
  std::memcpy(out, buffer_.data() + (off - buffer_off_), n);
  return true;
}

SliceSource::SliceSource(const ByteSource& base, uint64_t offset, uint64_t length) : base_(base) {
  offset_ = std::min(offset, base.size());
  // offset_ is already clipped, so the subtraction cannot wrap: base size 100, offset 90 and
  // length 20 leave 10 bytes.
  length_ = std::min(length, base.size() - offset_);
}

bool SliceSource::read(uint64_t off, void* dst, size_t n) const {
  if (!contains(off, n)) return false;
  return base_.read(offset_ + off, dst, n);
}

}  // namespace kolvanet
