#include "dedup/sha256_layer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/local_time.h"
#include "base/siphash.h"
#include "platform/disk_stamp.h"
#include "platform/unix_io.h"

namespace kolvanet {
namespace {

constexpr size_t kReadPiece = 65536;    // files are read in pieces of 64 KiB
constexpr size_t kEdgeBytes = 4096;     // the pre-stage reads this much at each end
constexpr size_t kHashChunk = 100;      // files hashed per parallel job set
constexpr size_t kWriteBatch = 200;     // digests written per acquisition of the write lock
constexpr size_t kPrescreenChunk = 1000;

struct Candidate {
  int64_t id = 0;
  std::string path;
  int64_t size = 0;
  std::optional<std::string> modified_at;
};

// A row whose stored digest another row shares.
struct DigestRow {
  std::string digest;
  DuplicateFile file;
  int64_t size = 0;
  std::optional<DiskStamp> stamp;  // the file when it was hashed; none in a catalogue from before
};

// A computed digest with the file it was computed from.
struct Hashed {
  std::string digest;
  DiskStamp stamp;
};

bool is_local_path(const std::string& path) { return !path.empty() && path[0] == '/'; }

// Whether the file on disk is still the one its row describes (size, and modification time when the
// row has one, in the catalogue's second-resolution text).
bool matches_row(const struct stat& st, int64_t size, const std::optional<std::string>& modified_at) {
  if (st.st_size != size) return false;
  return !modified_at || local_time_text(st.st_mtim.tv_sec) == *modified_at;
}

bool read_fully_at(int fd, unsigned char* out, size_t size, off_t offset, uint64_t& bytes) {
  const ssize_t n = pread_full(fd, out, size, uint64_t(offset));
  if (n > 0) bytes += static_cast<uint64_t>(n);
  return n == ssize_t(size);
}

using Digest = std::array<unsigned char, 32>;

// `cancel` (may be none) is looked at before every piece: a file of many gigabytes must not hold a cancel.
std::optional<Digest> hash_fd(int fd, uint64_t& bytes, const std::atomic<bool>* cancel = nullptr) {
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  thread_local std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReadPiece]);
  for (;;) {
    if (cancel && cancel->load(std::memory_order_relaxed)) return std::nullopt;
    const ssize_t n = read_some(fd, buffer.get(), kReadPiece);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes += static_cast<uint64_t>(n);
    if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<size_t>(n)) != 1) return std::nullopt;
  }
  Digest d;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), d.data(), &len) != 1 || len != d.size()) return std::nullopt;
  return d;
}

std::string hex(const Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = kDigits[d[i] >> 4];
    out[2 * i + 1] = kDigits[d[i] & 0xF];
  }
  return out;
}

// The pre-stage key of a candidate: its size with its first and last 4 KiB; none when the file
// cannot be read or is no longer the one its row describes.
std::optional<uint64_t> edge_key(const Candidate& c, uint64_t& bytes) {
  if (!is_local_path(c.path)) return std::nullopt;
  struct stat st {};
  const UniqueFd fd = open_regular_file(c.path, &st);
  if (!fd || !matches_row(st, c.size, c.modified_at)) return std::nullopt;
  const size_t size = static_cast<size_t>(st.st_size);
  const size_t head = std::min(size, kEdgeBytes);
  const size_t tail = std::min(size - head, kEdgeBytes);
  unsigned char buf[8 + 2 * kEdgeBytes];
  const uint64_t size64 = static_cast<uint64_t>(st.st_size);
  std::memcpy(buf, &size64, 8);
  if (!read_fully_at(fd.get(), buf + 8, head, 0, bytes)) return std::nullopt;
  if (tail && !read_fully_at(fd.get(), buf + 8 + head, tail, static_cast<off_t>(size - tail), bytes))
    return std::nullopt;
  return siphash13(buf, 8 + head + tail);
}

// The pool job of one candidate: its digest, or none when the file is gone, unreadable, no longer
// the one its row describes, or changed while it was read.
std::optional<Hashed> hash_file_row(const Candidate& c, uint64_t& bytes, const std::atomic<bool>* cancel) {
  if (!is_local_path(c.path)) return std::nullopt;
  struct stat before {};
  const UniqueFd fd = open_regular_file(c.path, &before);
  if (!fd || !matches_row(before, c.size, c.modified_at)) return std::nullopt;
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  auto digest = hash_fd(fd.get(), bytes, cancel);
  struct stat after {};
  if (!digest || ::fstat(fd.get(), &after) != 0 || !stamp_of(before).same_version(stamp_of(after)))
    return std::nullopt;
  return Hashed{hex(*digest), stamp_of(before)};
}

// The number of candidate rows per size, with or without a stored digest (among the chosen
// sources). Without a source filter this reads only the index on (sha256_hash, file_size).
std::unordered_map<int64_t, size_t> size_counts(DedupLayerContext& ctx, bool hashed) {
  std::unordered_map<int64_t, size_t> counts;
  auto c = ctx.db.conn();
  // The planner would walk the size index and every table row for IS NOT NULL; the digest index
  // holds both columns.
  auto st = c->prepare(std::string("SELECT file_size, COUNT(*) FROM files INDEXED BY idx_files_sha256_size WHERE "
                                   "sha256_hash IS ") +
                       (hashed ? "NOT NULL" : "NULL") + " AND file_size > 10240" +
                       source_filter_clause(ctx.sources.size()) + " GROUP BY file_size");
  bind_sources(st, 1, ctx.sources);
  while (st.step()) counts[st.int64(0)] = static_cast<size_t>(st.int64(1));
  return counts;
}

// The candidate rows of the given sizes, with or without a stored digest, a few hundred sizes per
// statement.
std::vector<Candidate> rows_of_sizes(DedupLayerContext& ctx, const std::vector<int64_t>& sizes, bool hashed) {
  constexpr size_t kPerStatement = 256;
  std::vector<Candidate> out;
  auto c = ctx.db.conn();
  for (size_t begin = 0; begin < sizes.size(); begin += kPerStatement) {
    const size_t end = std::min(sizes.size(), begin + kPerStatement);
    std::string sql = std::string("SELECT id, file_path, file_size, modified_at FROM files WHERE sha256_hash IS ") +
                      (hashed ? "NOT NULL" : "NULL") + " AND file_size > 10240 AND file_size IN (";
    for (size_t i = begin; i < end; ++i) sql += i == begin ? "?" : ",?";
    sql += ")" + source_filter_clause(ctx.sources.size());
    auto st = c->prepare(sql);
    int at = 1;
    for (size_t i = begin; i < end; ++i) st.bind(at++, sizes[i]);
    bind_sources(st, at, ctx.sources);
    while (st.step()) {
      if (st.is_null(0) || st.is_null(1) || st.is_null(2)) continue;
      out.push_back({st.int64(0), st.text(1), st.int64(2), st.opt_text(3)});
    }
  }
  return out;
}

// Every row whose digest another row of the chosen sources shares, in digest order.
std::vector<DigestRow> read_digest_rows(DedupLayerContext& ctx) {
  const std::string filter = source_filter_clause(ctx.sources.size());
  std::vector<DigestRow> rows;
  auto c = ctx.db.conn();
  auto st = c->prepare(
      "SELECT f.sha256_hash, f.id, f.file_path, f.file_name, f.file_size, f.file_type, f.source, f.sha256_size, "
      "f.sha256_mtime_ns, f.sha256_ctime_ns, f.sha256_dev, f.sha256_inode "
      "FROM files f INNER JOIN (SELECT sha256_hash FROM files WHERE sha256_hash IS NOT NULL" +
      filter + " GROUP BY sha256_hash HAVING COUNT(*) > 1) d ON f.sha256_hash = d.sha256_hash WHERE 1=1" + filter +
      " ORDER BY f.sha256_hash");
  bind_sources(st, bind_sources(st, 1, ctx.sources), ctx.sources);
  while (st.step()) {
    bool complete = true;
    for (int col = 0; col < 7; ++col) complete = complete && !st.is_null(col);
    if (!complete) continue;
    DigestRow r;
    r.digest = st.text(0);
    r.file.file_id = st.int64(1);
    r.file.file_path = st.text(2);
    r.file.file_name = st.text(3);
    r.size = st.int64(4);
    r.file.file_size = static_cast<uint64_t>(std::max<int64_t>(r.size, 0));
    r.file.file_type = st.text(5);
    r.file.source = st.text(6);
    if (!st.is_null(7) && !st.is_null(8) && !st.is_null(9) && !st.is_null(10) && !st.is_null(11))
      r.stamp = DiskStamp{uint64_t(st.int64(10)), uint64_t(st.int64(11)), st.int64(7), st.int64(8), st.int64(9), 0};
    r.file.seen = r.stamp;
    rows.push_back(std::move(r));
  }
  return rows;
}

// Clears stored digests that cannot be trusted: the file on disk is no longer the one hashed (its
// size, modification or change time to the nanosecond, device or inode differ, or the digest was
// stored without them), or it lies on a file system whose stamps do not prove its content (FUSE, the
// FAT family), where every digest but those computed in this run (`fresh`) is computed afresh. A file that cannot be
// examined now, such as one on a drive that is not plugged in, keeps its digest. Answers how many.
size_t clear_changed_digests(DedupLayerContext& ctx, const std::vector<DigestRow>& rows,
                             const std::unordered_set<int64_t>& fresh = {}) {
  std::vector<int64_t> changed;
  StampTrust trust;
  for (const auto& r : rows) {
    if (!is_local_path(r.file.file_path)) continue;
    struct stat st {};
    if (::stat(r.file.file_path.c_str(), &st) != 0) continue;
    const bool proven = fresh.count(r.file.file_id) || trust.trusted(r.file.file_path, st.st_dev);
    if (!r.stamp || !stamp_of(st).same_version(*r.stamp) || !proven) changed.push_back(r.file.file_id);
  }
  if (changed.empty()) return 0;
  auto w = ctx.db.write_lock();
  in_transaction(*w, [&] {
    for (int64_t id : changed) w->execute("UPDATE files SET sha256_hash = NULL WHERE id = ?1", id);
  });
  return changed.size();
}

void write_digests(DedupLayerContext& ctx, std::vector<std::pair<int64_t, Hashed>>& batch) {
  if (batch.empty()) return;
  try {
    auto w = ctx.db.write_lock();
    in_transaction(*w, [&] {
      for (const auto& [id, h] : batch) {
        try {
          w->execute(
              "UPDATE files SET sha256_hash = ?1, sha256_size = ?2, sha256_mtime_ns = ?3, sha256_ctime_ns = ?4, "
              "sha256_dev = ?5, sha256_inode = ?6 WHERE id = ?7",
              h.digest, h.stamp.size, h.stamp.mtime_ns, h.stamp.ctime_ns, int64_t(h.stamp.dev), int64_t(h.stamp.ino),
              id);
        } catch (const DbError&) {
          // This file keeps no digest and is hashed again by the next run.
        }
      }
    });
  } catch (const DbError&) {
    // The batch is lost; its files are hashed again by the next run.
  }
  batch.clear();
}

// The files of one size that the pre-stage compares: those without a digest, and (when reading
// their edges is cheaper than reading the new files whole) those with one.
struct SizeBucket {
  std::vector<Candidate> fresh;
  std::vector<Candidate> hashed;
};

// Picks the files to compare. Only sizes that another catalogued file has count. A size shared only
// by files without a digest goes through the pre-stage. A size that files with a stored digest have
// too must compare its new files with them: through the pre-stage as well when reading the edges of
// all of them costs less than reading the new files whole, else by hashing the new files straight
// away.
void select_by_size(DedupLayerContext& ctx, std::vector<SizeBucket>& prescreen, std::vector<Candidate>& direct) {
  const auto fresh = size_counts(ctx, false);
  if (fresh.empty()) return;
  const auto hashed = size_counts(ctx, true);
  std::vector<int64_t> fresh_sizes, hashed_sizes;
  std::unordered_map<int64_t, size_t> bucket_of;  // size → index in prescreen
  std::unordered_set<int64_t> direct_sizes;
  for (const auto& [size, u] : fresh) {
    auto it = hashed.find(size);
    const size_t h = it == hashed.end() ? 0 : it->second;
    if (u + h < 2) continue;
    fresh_sizes.push_back(size);
    if (h == 0 || (u + h) * 2 * kEdgeBytes < u * static_cast<uint64_t>(size)) {
      bucket_of[size] = prescreen.size();
      prescreen.emplace_back();
      if (h > 0) hashed_sizes.push_back(size);
    } else {
      direct_sizes.insert(size);
    }
  }
  for (auto& c : rows_of_sizes(ctx, fresh_sizes, false)) {
    auto it = bucket_of.find(c.size);
    if (it != bucket_of.end()) prescreen[it->second].fresh.push_back(std::move(c));
    else if (direct_sizes.count(c.size)) direct.push_back(std::move(c));
  }
  for (auto& c : rows_of_sizes(ctx, hashed_sizes, true)) prescreen[bucket_of.at(c.size)].hashed.push_back(std::move(c));
}

}  // namespace

std::optional<std::string> sha256_file_hex(const std::string& path, uint64_t* bytes_read) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  uint64_t bytes = 0;
  auto digest = hash_fd(fd.get(), bytes);
  if (bytes_read) *bytes_read += bytes;
  if (!digest) return std::nullopt;
  return hex(*digest);
}

DedupGroup build_sha256_group(size_t number, std::vector<DuplicateFile> members) {
  DedupGroup g;
  g.group_id = "sha256_" + std::to_string(number);
  g.layer = DedupLayer::Sha256;
  g.match_reason = kSha256MatchReason;
  size_t best = 0;
  for (size_t i = 1; i < members.size(); ++i)
    if (members[i].quality_score > members[best].quality_score) best = i;
  for (size_t i = 0; i < members.size(); ++i) {
    members[i].is_best = i == best;
    g.total_size_bytes += members[i].file_size;
  }
  if (!members.empty()) g.best_file_id = members[best].file_id;
  g.files = std::move(members);
  return g;
}

std::vector<DedupGroup> find_identical_files(DedupLayerContext& ctx, IdenticalStats* stats) {
  IdenticalStats local;
  IdenticalStats& s = stats ? *stats : local;

  // Stored digests are trusted only while their file is unchanged.
  std::vector<DigestRow> rows = read_digest_rows(ctx);
  const size_t cleared = clear_changed_digests(ctx, rows);
  s.digests_cleared += cleared;

  std::vector<SizeBucket> prescreen;
  std::vector<Candidate> work;
  select_by_size(ctx, prescreen, work);

  std::optional<DedupPool> pool;
  // Pre-stage: within each size, a file without a digest goes on only when its first and last 4 KiB
  // equal those of another file of that size.
  std::vector<const Candidate*> flat;
  for (const auto& b : prescreen) {
    for (const auto& c : b.fresh) flat.push_back(&c);
    for (const auto& c : b.hashed) flat.push_back(&c);
  }
  const size_t screened_total = flat.size();
  if (screened_total > 0) {
    pool.emplace(build_hash_pool());
    std::vector<std::optional<uint64_t>> keys(flat.size());
    ctx.report_progress("prescreen", 0, screened_total, "比对文件首尾: 0/" + std::to_string(screened_total));
    for (size_t begin = 0; begin < flat.size(); begin += kPrescreenChunk) {
      ctx.stop_if_cancelled();
      const size_t end = std::min(flat.size(), begin + kPrescreenChunk);
      pool->run(end - begin, [&](size_t i, unsigned) {
        uint64_t bytes = 0;
        keys[begin + i] = edge_key(*flat[begin + i], bytes);
        s.bytes_read += bytes;
      });
      s.files_prescreened += end - begin;
      ctx.report_progress("prescreen", end, screened_total,
                          "比对文件首尾: " + std::to_string(end) + "/" + std::to_string(screened_total));
    }
    size_t at = 0;
    for (auto& b : prescreen) {
      const size_t count = b.fresh.size() + b.hashed.size();
      std::unordered_map<uint64_t, size_t> seen;
      for (size_t i = 0; i < count; ++i)
        if (keys[at + i]) ++seen[*keys[at + i]];
      for (size_t i = 0; i < b.fresh.size(); ++i)
        if (keys[at + i] && seen[*keys[at + i]] >= 2) work.push_back(std::move(b.fresh[i]));
      at += count;
    }
  }

  const size_t n = work.size();
  std::unordered_set<int64_t> fresh;  // the files hashed in this run
  if (n > 0) {
    ctx.report_progress("hashing", 0, n, "计算 SHA-256: 0/" + std::to_string(n));
    if (!pool) pool.emplace(build_hash_pool());
    std::vector<std::pair<int64_t, Hashed>> pending;
    std::vector<std::optional<Hashed>> digests;
    size_t processed = 0;
    for (size_t begin = 0; begin < n; begin += kHashChunk) {
      if (ctx.cancel_requested()) break;  // the digests made so far are still stored
      const size_t end = std::min(n, begin + kHashChunk);
      digests.assign(end - begin, std::nullopt);
      pool->run(end - begin, [&](size_t i, unsigned) {
        uint64_t bytes = 0;
        digests[i] = hash_file_row(work[begin + i], bytes, ctx.cancel);
        s.bytes_read += bytes;
      });
      for (size_t i = 0; i < digests.size(); ++i)
        if (digests[i]) {
          fresh.insert(work[begin + i].id);
          pending.emplace_back(work[begin + i].id, std::move(*digests[i]));
        }
      if (pending.size() >= kWriteBatch) {
        s.files_hashed += pending.size();
        write_digests(ctx, pending);
      }
      processed += end - begin;
      ctx.report_progress("hashing", processed, n,
                          "计算 SHA-256: " + std::to_string(processed) + "/" + std::to_string(n));
    }
    s.files_hashed += pending.size();
    write_digests(ctx, pending);
  }
  pool.reset();
  ctx.stop_if_cancelled();

  if (n > 0 || cleared > 0) rows = read_digest_rows(ctx);
  // A new digest can pair a file with an older row whose digest was alone before, and so was not
  // checked above: a file edited since it was hashed must not stand as the copy of another.
  if (n > 0) {
    const size_t late = clear_changed_digests(ctx, rows, fresh);
    if (late > 0) {
      s.digests_cleared += late;
      rows = read_digest_rows(ctx);
    }
  }
  std::vector<DedupGroup> groups;
  for (size_t i = 0; i < rows.size();) {
    size_t j = i;
    while (j < rows.size() && rows[j].digest == rows[i].digest) ++j;
    if (j - i >= 2) {
      std::vector<DuplicateFile> members;
      members.reserve(j - i);
      for (size_t k = i; k < j; ++k) {
        DuplicateFile f = std::move(rows[k].file);
        f.quality_score = ctx.keep(f.file_name, f.file_path, rows[k].size, f.source, f.file_type);
        f.match_confidence = 1.0;
        members.push_back(std::move(f));
      }
      groups.push_back(build_sha256_group(groups.size() + 1, std::move(members)));
    }
    i = j;
  }
  return groups;
}

std::vector<DedupGroup> detect_sha256_duplicates(DedupLayerContext& ctx) { return find_identical_files(ctx, nullptr); }

}  // namespace kolvanet
