#pragma once
// Random-access reading of outside data for the metadata parsers: a byte range in memory, a file
// read through an 8 KiB buffer, or a slice of either. Every read is bounds-checked.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/unix_io.h"

namespace kolvanet {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // Copies n bytes from offset off into dst; false (dst unspecified) when they are not all there.
  virtual bool read(uint64_t off, void* dst, size_t n) const = 0;

  bool contains(uint64_t off, uint64_t n) const { return off <= size() && n <= size() - off; }
  // n bytes at off as text; empty when they are not all there.
  std::string read_string(uint64_t off, size_t n) const;
};

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  uint64_t size() const override { return data_.size(); }
  bool read(uint64_t off, void* dst, size_t n) const override;

 private:
  std::string_view data_;
};

// A regular file opened read-only (anything else counts as not open), or one already open that is
// borrowed; reads go through an 8 KiB buffer. Not for use by two threads at once.
class FileSource : public ByteSource {
 public:
  explicit FileSource(const std::filesystem::path& path);
  // Reads `fd`, a regular file of `size` bytes, without owning it: it must stay open while this lives.
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  bool is_open() const { return fd_ >= 0; }
  uint64_t size() const override { return size_; }
  bool read(uint64_t off, void* dst, size_t n) const override;

 private:
  static constexpr size_t kBuffer = 8192;
  UniqueFd owned_;  // closed with the source when it opened the file itself
  int fd_ = -1;
  uint64_t size_ = 0;
  mutable std::string buffer_;
  mutable uint64_t buffer_off_ = 0;
};

// The bytes [offset, offset + length) of another source, clipped to it.
class SliceSource : public ByteSource {
 public:
  SliceSource(const ByteSource& base, uint64_t offset, uint64_t length);
  uint64_t size() const override { return length_; }
  bool read(uint64_t off, void* dst, size_t n) const override;

 private:
  const ByteSource& base_;
  uint64_t offset_, length_;
};

}  // namespace kolvanet
