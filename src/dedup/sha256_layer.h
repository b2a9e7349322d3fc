#pragma once
// The identical content layer (key "sha256"): files whose whole content is byte for byte the same.
//
// Digests are stored in files.sha256_hash and reused by later runs. A file is read only when another
// catalogued file of its size exists (with or without a digest), and a cheap pre-stage first compares
// the first and last 4 KiB of the files of one size, so that large same-size files that differ are
// not read whole; a file it drops keeps no digest, like a file of a size no other file has. Beside
// each digest the row keeps what the file was when it was hashed (size, modification and change
// times in nanoseconds, device, inode); a stored digest whose file no longer has all of them (or that
// was stored without them) is cleared before grouping, so a changed or replaced file is never grouped
// on its old content, even when its size and time were kept; it is hashed again once its row is
// current. On a file system whose stamps do not prove the content (FUSE, the FAT family: the change
// time follows the modification time, which tools put back) every stored digest is cleared and
// computed again.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dedup/dedup_run.h"

namespace kolvanet {

// What one run of the layer did (for the benchmark and tests).
struct IdenticalStats {
  std::atomic<uint64_t> bytes_read{0};         // file bytes read, pre-stage and digests
  std::atomic<uint64_t> files_prescreened{0};  // files whose head and tail were read
  std::atomic<uint64_t> files_hashed{0};       // digests computed and written
  std::atomic<uint64_t> digests_cleared{0};    // stored digests of files that changed since
};

// The layer function of the run's table.
std::vector<DedupGroup> detect_sha256_duplicates(DedupLayerContext& ctx);
// The same, counting into `stats` when given.
std::vector<DedupGroup> find_identical_files(DedupLayerContext& ctx, IdenticalStats* stats);

// The SHA-256 digest of a file's whole content as 64 lower-case hexadecimal digits; none when the
// file cannot be opened or read. Adds the bytes read to `bytes_read` when given.
std::optional<std::string> sha256_file_hex(const std::string& path, uint64_t* bytes_read = nullptr);

// One group "sha256_{number}" of the members in row order; the best member is the first with the
// highest quality_score.
DedupGroup build_sha256_group(size_t number, std::vector<DuplicateFile> members);

inline constexpr const char* kSha256MatchReason = "文件内容 SHA-256 完全一致";

}  // namespace kolvanet
