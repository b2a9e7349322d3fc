/*
 * Keeps a finished neighbour graph on disk between runs and hands it back only when it still fits.
 * Saving writes the graph file first and the tag that names it last; loading goes the other way,
 * from the tag to the file's size, its checksum and its structure, and a mismatch at one of these
 * steps yields no graph. The tag's writer and reader share one field order and must change
 * together. The only state between calls is the files in the folder, so the order of renames and
 * removals is what keeps tag and graph in step.
 */
#include "ai/ann_graph_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string_view>

#include "base/parallel.h"
#include "base/siphash.h"
#include "db/database.h"
#include "db/schema.h"
#include "platform/unix_io.h"

namespace kolvanet {

namespace {

namespace fs = std::filesystem;

// The third format stores the vectors in 8-bit steps; a tag of an earlier format is not read, so its
// graph is built afresh (and replaced when saved).
constexpr char kTagMagic[8] = {'K', 'V', 'A', 'N', 'N', 'T', 'G', '3'};
// Part of the checksum's definition: another piece size gives larger files another checksum, and
// graphs already saved would no longer load.
constexpr size_t kChecksumChunk = 8 << 20;

std::string errno_text() { return std::strerror(errno); }

// SipHash of each 8 MiB piece (in parallel), then of the pieces' hashes. The file is mapped, not
// read into buffers, so hashing leaves nothing behind in the heap.
uint64_t file_checksum(const fs::path& path, uint64_t size, unsigned threads) {
  const UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) throw std::runtime_error("open " + path.string() + ": " + errno_text());
  // mmap refuses a length of zero, so an empty file is hashed without a mapping.
  if (size == 0) return siphash13(nullptr, 0, 0, 0);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, f.get(), 0);
  if (map == MAP_FAILED) throw std::runtime_error("map " + path.string() + ": " + errno_text());
  // Releases the mapping on every way out, also when a hashing task throws.
  struct Unmap {
    void* p;
    size_t n;
    ~Unmap() { ::munmap(p, n); }
  } unmap{map, size_t(size)};
  ::madvise(map, size, MADV_SEQUENTIAL);
  const char* bytes = static_cast<const char*>(map);
  // Rounded up, so the last piece may be short: 20 MiB gives 3 pieces, the last of 4 MiB.
  const size_t pieces = size_t((size + kChecksumChunk - 1) / kChecksumChunk);
  std::vector<uint64_t> hashes(pieces);
  parallel_for(pieces, threads, [&](size_t p, unsigned) {
    const uint64_t offset = uint64_t(p) * kChecksumChunk;
    // The piece's index and the file's size serve as the key, so equal bytes at different
    // positions hash differently.
    hashes[p] = siphash13(bytes + offset, size_t(std::min<uint64_t>(kChecksumChunk, size - offset)), p, size);
  });
  return siphash13(hashes.data(), hashes.size() * sizeof(uint64_t), size, pieces);
}

// fsync works on the file, not on the descriptor that wrote it, so opening the path again is
// enough. The flags let the same helper sync a directory.
void sync_path(const fs::path& path, int flags) {
  const UniqueFd f(::open(path.c_str(), flags | O_CLOEXEC));
  if (!f || ::fsync(f.get()) != 0) throw std::runtime_error("sync " + path.string() + ": " + errno_text());
}

// Truncates what an earlier, unfinished save left under the same name. Returns only once the bytes
// are synced, so the caller may rename the file right after.
void write_file(const fs::path& path, const std::string& bytes) {
  const UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!f) throw std::runtime_error("create " + path.string() + ": " + errno_text());
  if (!write_all(f.get(), bytes)) throw std::runtime_error("write " + path.string() + ": " + errno_text());
  if (::fsync(f.get()) != 0) throw std::runtime_error("sync " + path.string() + ": " + errno_text());
}

// Appends the raw bytes in the machine's own order. The type at the call fixes the field's width,
// hence the explicit casts in make_tag; take must read with the same type.
template <typename T>
void put(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// On too few bytes it returns false and leaves `in` as it was. Copies with memcpy because a field
// after a text of odd length is not aligned.
template <typename T>
bool take(std::string_view& in, T& value) {
  if (in.size() < sizeof value) return false;
  std::memcpy(&value, in.data(), sizeof value);
  in.remove_prefix(sizeof value);
  return true;
}

fs::path tag_path(const fs::path& stem) { return fs::path(stem.string() + ".tag"); }

// The 6 counts the "-" and ".hnsw", and at least one character must stand between them: for base
// "ann-raw", "ann-raw-1f.hnsw" passes and "ann-raw-.hnsw" does not. The ban on "/" keeps a name
// read from a tag inside the stem's folder.
bool is_graph_file_of(const std::string& name, const std::string& base) {
  return name.size() > base.size() + 6 && name.compare(0, base.size() + 1, base + "-") == 0 &&
         name.compare(name.size() - 5, 5, ".hnsw") == 0 && name.find('/') == std::string::npos;
}

// The tag: what the graph was built from (the catalogue's id, the file ids of its entries in data-id
// order, the whitening table) and which graph file, of which size and checksum, holds it; sealed by
// its own checksum.
std::string make_tag(const std::string& catalogue_id, const std::vector<int64_t>& ids, uint64_t whiten_digest,
                     const std::string& graph_name, uint64_t graph_size, uint64_t graph_checksum) {
  std::string out(kTagMagic, sizeof kTagMagic);
  put(out, uint32_t(catalogue_id.size()));
  out += catalogue_id;
  // The build constants and the stored vector's size go in so that a graph made under other values
  // is refused by read_tag.
  put(out, uint32_t(kEmbeddingDim));
  put(out, uint32_t(kAnnMaxConnections));
  put(out, uint32_t(kAnnEfConstruction));
  put(out, uint32_t(sizeof(GraphVector)));
  put(out, whiten_digest);
  put(out, graph_size);
  put(out, graph_checksum);
  put(out, uint32_t(graph_name.size()));
  out += graph_name;
  put(out, uint64_t(ids.size()));
  out.append(reinterpret_cast<const char*>(ids.data()), ids.size() * sizeof(int64_t));
  // The hash is computed before put appends it, so it covers everything but itself.
  put(out, siphash13(out.data(), out.size()));
  return out;
}

// What the loader still needs of a tag; the other fields are compared in read_tag and dropped.
struct Tag {
  std::string graph_name;
  uint64_t graph_size = 0;
  uint64_t graph_checksum = 0;
  std::vector<int64_t> ids;
};

std::optional<Tag> read_tag(const fs::path& path, const std::string& catalogue_id, uint64_t whiten_digest) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // At least the magic and the 8-byte seal must fit; the upper bound of 16 GiB limits the buffer
  // allocated next.
  if (ec || size < sizeof kTagMagic + 8 || size > (uint64_t(1) << 34)) return std::nullopt;
  std::string bytes(size, '\0');
  {
    const UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f || read_full(f.get(), bytes.data(), bytes.size()) != ssize_t(bytes.size())) return std::nullopt;
  }
  uint64_t seal;
  std::memcpy(&seal, bytes.data() + bytes.size() - 8, 8);
  // Checked before any field is parsed, so a damaged or cut tag is dropped here.
  if (seal != siphash13(bytes.data(), bytes.size() - 8)) return std::nullopt;
  std::string_view in(bytes.data(), bytes.size() - 8);
  if (in.substr(0, sizeof kTagMagic) != std::string_view(kTagMagic, sizeof kTagMagic)) return std::nullopt;
  in.remove_prefix(sizeof kTagMagic);
  uint32_t id_size;
  if (!take(in, id_size) || in.size() < id_size || in.substr(0, id_size) != catalogue_id) return std::nullopt;
  in.remove_prefix(id_size);
  uint32_t dim, m, efc, stored, name_size;
  uint64_t digest, count;
  Tag tag;
  if (!take(in, dim) || !take(in, m) || !take(in, efc) || !take(in, stored) || !take(in, digest) ||
      !take(in, tag.graph_size) || !take(in, tag.graph_checksum) || !take(in, name_size) || in.size() < name_size)
    return std::nullopt;
  if (dim != kEmbeddingDim || m != kAnnMaxConnections || efc != kAnnEfConstruction || stored != sizeof(GraphVector) ||
      digest != whiten_digest)
    return std::nullopt;
  tag.graph_name.assign(in.data(), name_size);
  in.remove_prefix(name_size);
  if (!take(in, count) || in.size() != count * sizeof(int64_t)) return std::nullopt;
  tag.ids.resize(count);
  std::memcpy(tag.ids.data(), in.data(), in.size());
  return tag;
}

std::string random_hex() {
  std::random_device rd;
  // The clock's count is mixed in, so the name does not rest on random_device alone. Printed as 16
  // digits with leading zeros, plus the terminator.
  const uint64_t v = (uint64_t(rd()) << 32) ^ rd() ^ uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

// Returns a stem, not a file: the tag and graph names are made by appending to it. The two stems
// differ, so the raw and the whitened graph live side by side.
fs::path ann_graph_file(Database& db, bool whitened) {
  fs::path folder;
  {
    auto c = db.conn();
    folder = catalogue_folder(*c);
  }
  if (folder.empty()) return {};
  return catalogue_index_dir(folder) / (whitened ? "ann-whitened" : "ann-raw");
}

std::optional<SavedGraph> load_saved_graph(const fs::path& stem, const std::string& catalogue_id,
                                           uint64_t whiten_digest, size_t capacity, unsigned threads) {
  // Without an id there is nothing to tell this catalogue's graph from another's.
  if (catalogue_id.empty()) return std::nullopt;
  auto tag = read_tag(tag_path(stem), catalogue_id, whiten_digest);
  if (!tag || tag->ids.empty() || !is_graph_file_of(tag->graph_name, stem.filename().string())) return std::nullopt;
  const fs::path file = stem.parent_path() / tag->graph_name;
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // The cheap size comparison comes before hashing the whole file.
  if (ec || size != tag->graph_size) return std::nullopt;
  try {
    if (file_checksum(file, size, threads) != tag->graph_checksum) return std::nullopt;
    // Room for at least the saved entries: a capacity of 9000 with 10000 ids loads with 10000.
    auto graph = HnswGraph::load(file.string(), std::max(capacity, tag->ids.size()));
    if (!graph->well_formed(tag->ids.size())) return std::nullopt;
    return SavedGraph{std::move(graph), std::move(tag->ids)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void save_graph(const HnswGraph& graph, const std::vector<int64_t>& ids, const std::string& catalogue_id,
                uint64_t whiten_digest, const fs::path& stem, unsigned threads) {
  const fs::path dir = stem.parent_path();
  const std::string base = stem.filename().string();
  // A fresh name for each save leaves the graph that the current tag names untouched while the new
  // one is written.
  const std::string name = base + "-" + random_hex() + ".hnsw";
  const fs::path part = dir / (name + ".part");
  const fs::path file = dir / name;
  std::error_code ec;
  try {
    graph.save(part.string());
    const auto size = fs::file_size(part);
    if (size != graph.saved_bytes()) throw std::runtime_error("incomplete write of " + part.string());
    // Synced before the rename, so the final name does not come to stand for content that never
    // reached the disk.
    sync_path(part, O_RDONLY);
    // Taken from the file, not from the graph in memory, as load_saved_graph will compute it.
    const uint64_t checksum = file_checksum(part, size, threads);
    fs::rename(part, file);
    const fs::path tag = tag_path(stem);
    const fs::path tag_part(tag.string() + ".part");
    write_file(tag_part, make_tag(catalogue_id, ids, whiten_digest, name, size, checksum));
    // The switch: until this rename the old tag still names the old graph, which is removed only
    // further down.
    fs::rename(tag_part, tag);
    // Makes the renames themselves durable before the old graph files go.
    sync_path(dir, O_RDONLY | O_DIRECTORY);
  } catch (...) {
    // Once the graph has its final name this finds nothing; a graph file left without a tag is
    // cleared by a later save.
    fs::remove(part, ec);
    throw;
  }
  const auto now = fs::file_time_type::clock::now();
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string other = entry.path().filename().string();
    if (other == name) continue;
    if (is_graph_file_of(other, base)) {
      fs::remove(entry.path(), ec);
    } else if (other.size() > 5 && other.ends_with(".part") && is_graph_file_of(other.substr(0, other.size() - 5), base)) {
      // A temporary left by a save that did not finish; one being written now is recent.
      std::error_code time_ec;
      const auto written = entry.last_write_time(time_ec);
      // A file whose time cannot be read is kept.
      if (!time_ec && now - written > std::chrono::hours(1)) fs::remove(entry.path(), ec);
    }
  }
}

// The tag goes first: if the rest is interrupted, graph files without a tag remain, which the
// loader ignores. Temporary ".part" files do not match and stay.
void remove_saved_graph(const fs::path& stem) {
  std::error_code ec;
  fs::remove(tag_path(stem), ec);
  const std::string base = stem.filename().string();
  for (const auto& entry : fs::directory_iterator(stem.parent_path(), ec))
    if (is_graph_file_of(entry.path().filename().string(), base)) fs::remove(entry.path(), ec);
}

}  // namespace kolvanet
