#include "ai/ann_index.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <unordered_map>

// hnswlib defines a few CPU-probing functions at namespace scope in its header; this is the one
// translation unit of the program that includes it.
#include <hnswlib/hnswlib.h>

#include "base/background.h"
#include "base/error_report.h"
#include "base/parallel.h"
#include "base/siphash.h"
#include "db/database.h"
#include "db/schema.h"
#include "db/sqlite.h"

namespace kolvanet {

// Types the index's state holds; internal to this file.
namespace ann_detail {

namespace fs = std::filesystem;
using hnswlib::tableint;

// What the graph stores per entry: the vector and its squared length (embedding_dot with itself),
// so a distance costs one sum of products instead of three.
struct StoredVector {
  float values[kEmbeddingDim];
  double norm2;
};
static_assert(sizeof(StoredVector) == kEmbeddingBlobBytes + sizeof(double));

StoredVector make_stored(const float* values) {
  StoredVector s;
  std::memcpy(s.values, values, sizeof s.values);
  s.norm2 = embedding_dot(s.values, s.values);
  return s;
}

// Entries in the graph's memory are 4-byte aligned only, hence the copies.
float stored_distance(const void* a, const void* b, const void*) {
  double na, nb;
  std::memcpy(&na, static_cast<const char*>(a) + kEmbeddingBlobBytes, sizeof na);
  std::memcpy(&nb, static_cast<const char*>(b) + kEmbeddingBlobBytes, sizeof nb);
  return embedding_cosine_distance(static_cast<const float*>(a), na, static_cast<const float*>(b), nb);
}

class CosineSpace final : public hnswlib::SpaceInterface<float> {
 public:
  size_t get_data_size() override { return sizeof(StoredVector); }
  hnswlib::DISTFUNC<float> get_dist_func() override { return &stored_distance; }
  void* get_dist_func_param() override { return &dim_; }

 private:
  size_t dim_ = kEmbeddingDim;
};

CosineSpace& cosine_space() {
  static CosineSpace space;
  return space;
}

uint64_t mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

size_t planned_capacity(size_t n) { return n + std::max<size_t>(n / 8, 1024); }
size_t grown_capacity(size_t capacity) { return capacity + std::max<size_t>(capacity / 2, 1024); }

// hnswlib's graph with the insertion and the search this index needs: entries go in at a given data
// id (so a parallel build keeps row order in the ids) on a level drawn from that id and capped by the
// layer count; the entry point is read under the graph's own lock; a search takes its candidate list
// from the caller, so concurrent searches share nothing mutable.
class Graph : public hnswlib::HierarchicalNSW<float> {
  using Base = hnswlib::HierarchicalNSW<float>;
  using Candidates = std::priority_queue<std::pair<float, tableint>, std::vector<std::pair<float, tableint>>,
                                         CompareByFirst>;

 public:
  Graph(size_t capacity, int layers)
      : Base(&cosine_space(), std::max<size_t>(capacity, 1), kAnnMaxConnections, kAnnEfConstruction), layers_(layers) {}

  // An empty shell for load(); hnswlib's matching constructor leaves every field unset.
  Graph() : Base(&cosine_space()) {
    data_level0_memory_ = nullptr;
    linkLists_ = nullptr;
    visited_list_pool_ = nullptr;
    cur_element_count = 0;
    max_elements_ = 0;
    num_deleted_ = 0;
    maxlevel_ = -1;
    enterpoint_node_ = tableint(-1);
  }

  void load(const std::string& path, size_t capacity) {
    try {
      loadIndex(path, &cosine_space(), capacity);
    } catch (...) {
      cur_element_count = 0;  // the destructor then frees only what was allocated
      throw;
    }
    std::unordered_map<hnswlib::labeltype, tableint>().swap(label_lookup_);  // labels are the data ids
    // The loaded upper-layer lists get the same room past their end as inserted ones.
    for (size_t i = 0; i < cur_element_count; ++i) {
      if (element_levels_[i] <= 0) continue;
      const size_t bytes = size_links_per_element_ * element_levels_[i];
      char* wider = static_cast<char*>(std::realloc(linkLists_[i], bytes + sizeof(tableint)));
      if (!wider) throw std::bad_alloc();
      std::memset(wider + bytes, 0, sizeof(tableint));
      linkLists_[i] = wider;
    }
  }

  // The layout and the entries are those this class writes: our space, our connection counts, labels
  // equal to the data ids, an entry point on the top level.
  bool well_formed(size_t expected) const {
    const size_t links0 = kAnnMaxConnections * 2 * sizeof(tableint) + sizeof(hnswlib::linklistsizeint);
    if (cur_element_count != expected || expected == 0 || M_ != kAnnMaxConnections || maxM_ != kAnnMaxConnections ||
        maxM0_ != 2 * kAnnMaxConnections || offsetLevel0_ != 0 || size_links_level0_ != links0 ||
        offsetData_ != links0 || label_offset_ != links0 + sizeof(StoredVector) ||
        size_data_per_element_ != links0 + sizeof(StoredVector) + sizeof(hnswlib::labeltype))
      return false;
    if (enterpoint_node_ >= expected || maxlevel_ < 0 || maxlevel_ >= 16 || element_levels_[enterpoint_node_] != maxlevel_)
      return false;
    for (size_t i = 0; i < expected; ++i)
      if (getExternalLabel(tableint(i)) != i || element_levels_[i] > maxlevel_) return false;
    return true;
  }

  size_t count() const { return cur_element_count; }
  size_t capacity() const { return max_elements_; }
  void set_count(size_t n) { cur_element_count = n; }
  void set_layers(int layers) { layers_ = layers; }
  void reserve(size_t needed) {
    if (needed > max_elements_) resizeIndex(std::max(needed, grown_capacity(max_elements_)));
  }

  int level_for(size_t id) const {
    static const double mult = 1.0 / std::log(double(kAnnMaxConnections));
    const double u = (double(mix64(id) >> 11) + 0.5) * 0x1.0p-53;  // in (0, 1)
    return std::min(int(-std::log(u) * mult), layers_ - 1);
  }

  // Adds the entry `index` (below the capacity, not yet used). Safe to call from several threads for
  // different entries. At most one node's lock is held at a time (after the graph's top lock, which a
  // new top entry keeps for its whole insertion), so parallel inserts cannot wait on each other in a
  // cycle: a node's links are read or changed only under its own lock.
  void insert_at(size_t index, const StoredVector& item) {
    const tableint id = tableint(index);
    const int level = level_for(index);
    std::unique_lock top(global);
    const int top_level = maxlevel_;
    tableint current = enterpoint_node_;
    if (level <= top_level) top.unlock();

    {
      std::lock_guard own(link_list_locks_[id]);
      element_levels_[id] = level;
      std::memset(data_level0_memory_ + id * size_data_per_element_ + offsetLevel0_, 0, size_data_per_element_);
      setExternalLabel(id, index);
      std::memcpy(getDataByInternalId(id), &item, data_size_);
      if (level > 0) {
        // hnswlib's searches read one id past a full list (for a prefetch): room for it.
        const size_t bytes = size_links_per_element_ * level + sizeof(tableint);
        linkLists_[id] = static_cast<char*>(std::malloc(bytes));
        if (!linkLists_[id]) throw std::bad_alloc();
        std::memset(linkLists_[id], 0, bytes);
      }
    }

    if (top_level >= 0) {
      if (level < top_level) {
        float current_distance = fstdistfunc_(&item, getDataByInternalId(current), dist_func_param_);
        for (int l = top_level; l > level; --l) {
          for (bool changed = true; changed;) {
            changed = false;
            std::unique_lock lock(link_list_locks_[current]);
            auto* list = get_linklist(current, l);
            const int size = getListCount(list);
            const auto* ids = reinterpret_cast<const tableint*>(list + 1);
            for (int i = 0; i < size; ++i) {
              const float d = fstdistfunc_(&item, getDataByInternalId(ids[i]), dist_func_param_);
              if (d < current_distance) {
                current_distance = d;
                current = ids[i];
                changed = true;
              }
            }
          }
        }
      }
      // Every level's neighbours are chosen and written into the entry's own lists before any other
      // node links to it: until then no search can reach it, so no back-link that another insert adds
      // to its lists is overwritten (which would leave that insert unreachable).
      const int levels = std::min(level, top_level) + 1;
      std::vector<std::vector<tableint>> chosen(static_cast<size_t>(levels));
      for (int l = levels - 1; l >= 0; --l) {
        auto candidates = searchBaseLayer(current, &item, l);
        getNeighborsByHeuristic2(candidates, M_);
        for (; !candidates.empty(); candidates.pop()) chosen[l].push_back(candidates.top().second);
        current = chosen[l].back();  // the nearest: the next level's search starts there
      }
      {
        std::lock_guard own(link_list_locks_[id]);
        for (int l = 0; l < levels; ++l) {
          auto* list = get_linklist_at_level(id, l);
          setListCount(list, static_cast<unsigned short>(chosen[l].size()));
          std::copy(chosen[l].begin(), chosen[l].end(), reinterpret_cast<tableint*>(list + 1));
        }
      }
      for (int l = levels - 1; l >= 0; --l) link_back(id, chosen[l], l);
    }
    if (level > top_level) {
      enterpoint_node_ = id;
      maxlevel_ = level;
    }
  }

  // Links each chosen neighbour back to the new entry, pruning a full list by hnswlib's neighbour
  // heuristic.
  void link_back(tableint id, const std::vector<tableint>& chosen, int level) {
    const size_t most = level ? maxM_ : maxM0_;
    for (tableint other : chosen) {
      std::lock_guard lock(link_list_locks_[other]);
      auto* list = get_linklist_at_level(other, level);
      const size_t count = getListCount(list);
      auto* ids = reinterpret_cast<tableint*>(list + 1);
      if (count < most) {
        ids[count] = id;
        setListCount(list, static_cast<unsigned short>(count + 1));
        continue;
      }
      const char* at = getDataByInternalId(other);
      Candidates kept;
      kept.emplace(fstdistfunc_(getDataByInternalId(id), at, dist_func_param_), id);
      for (size_t j = 0; j < count; ++j) kept.emplace(fstdistfunc_(getDataByInternalId(ids[j]), at, dist_func_param_), ids[j]);
      getNeighborsByHeuristic2(kept, most);
      size_t n = 0;
      for (; !kept.empty(); kept.pop()) ids[n++] = kept.top().second;
      setListCount(list, static_cast<unsigned short>(n));
    }
  }

  // The k nearest entries with a candidate list of max(ef, k), nearest first. The graph must not
  // change meanwhile (the index's read lock).
  std::vector<std::pair<float, uint32_t>> knn(const StoredVector& query, size_t k, size_t ef) const {
    std::vector<std::pair<float, uint32_t>> out;
    if (cur_element_count == 0 || maxlevel_ < 0 || k == 0) return out;
    tableint current = enterpoint_node_;
    float current_distance = fstdistfunc_(&query, getDataByInternalId(current), dist_func_param_);
    for (int l = maxlevel_; l > 0; --l) {
      for (bool changed = true; changed;) {
        changed = false;
        auto* list = get_linklist(current, l);
        const int size = getListCount(list);
        const auto* ids = reinterpret_cast<const tableint*>(list + 1);
        for (int i = 0; i < size; ++i) {
          const float d = fstdistfunc_(&query, getDataByInternalId(ids[i]), dist_func_param_);
          if (d < current_distance) {
            current_distance = d;
            current = ids[i];
            changed = true;
          }
        }
      }
    }
    auto top = searchBaseLayerST<false>(current, &query, std::max(ef, k));
    while (top.size() > k) top.pop();
    out.resize(top.size());
    for (size_t i = out.size(); i-- > 0; top.pop()) out[i] = {top.top().first, uint32_t(top.top().second)};
    return out;
  }

  // Bytes the graph holds: the entries' block, the upper layers' lists, the per-entry tables.
  size_t memory_bytes() const {
    size_t total = max_elements_ * (size_data_per_element_ + sizeof(void*) + sizeof(int) + sizeof(std::mutex));
    for (size_t i = 0; i < cur_element_count; ++i)
      if (element_levels_[i] > 0) total += size_links_per_element_ * element_levels_[i] + sizeof(tableint);
    return total;
  }

  // Bytes that saveIndex writes, to check that the file on disk is whole.
  uint64_t saved_bytes() const {
    uint64_t total = sizeof offsetLevel0_ + sizeof max_elements_ + sizeof cur_element_count +
                     sizeof size_data_per_element_ + sizeof label_offset_ + sizeof offsetData_ + sizeof maxlevel_ +
                     sizeof enterpoint_node_ + sizeof maxM_ + sizeof maxM0_ + sizeof M_ + sizeof mult_ +
                     sizeof ef_construction_;
    total += uint64_t(cur_element_count) * size_data_per_element_;
    for (size_t i = 0; i < cur_element_count; ++i)
      total += sizeof(unsigned) + (element_levels_[i] > 0 ? size_links_per_element_ * element_levels_[i] : 0);
    return total;
  }

 private:
  int layers_ = 3;
};

// ---- saved graphs ----------------------------------------------------------------------------

constexpr char kTagMagic[8] = {'K', 'V', 'A', 'N', 'N', 'T', 'G', '2'};
constexpr size_t kResaveRows = 1000;  // rows added to a loaded graph that make a new save worth it
constexpr size_t kChecksumChunk = 8 << 20;

std::string errno_text() { return std::strerror(errno); }

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// SipHash of each 8 MiB piece (in parallel), then of the pieces' hashes. The file is mapped, not
// read into buffers, so hashing leaves nothing behind in the heap.
uint64_t file_checksum(const fs::path& path, uint64_t size, unsigned threads) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) throw std::runtime_error("open " + path.string() + ": " + errno_text());
  if (size == 0) return siphash13(nullptr, 0, 0, 0);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, f.fd, 0);
  if (map == MAP_FAILED) throw std::runtime_error("map " + path.string() + ": " + errno_text());
  struct Unmap {
    void* p;
    size_t n;
    ~Unmap() { ::munmap(p, n); }
  } unmap{map, size_t(size)};
  ::madvise(map, size, MADV_SEQUENTIAL);
  const char* bytes = static_cast<const char*>(map);
  const size_t pieces = size_t((size + kChecksumChunk - 1) / kChecksumChunk);
  std::vector<uint64_t> hashes(pieces);
  parallel_for(pieces, threads, [&](size_t p, unsigned) {
    const uint64_t offset = uint64_t(p) * kChecksumChunk;
    hashes[p] = siphash13(bytes + offset, size_t(std::min<uint64_t>(kChecksumChunk, size - offset)), p, size);
  });
  return siphash13(hashes.data(), hashes.size() * sizeof(uint64_t), size, pieces);
}

void sync_path(const fs::path& path, int flags) {
  Fd f(::open(path.c_str(), flags | O_CLOEXEC));
  if (f.fd < 0 || ::fsync(f.fd) != 0) throw std::runtime_error("sync " + path.string() + ": " + errno_text());
}

void write_file(const fs::path& path, const std::string& bytes) {
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (f.fd < 0) throw std::runtime_error("create " + path.string() + ": " + errno_text());
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write " + path.string() + ": " + errno_text());
    done += size_t(n);
  }
  if (::fsync(f.fd) != 0) throw std::runtime_error("sync " + path.string() + ": " + errno_text());
}

template <typename T>
void put(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
bool take(std::string_view& in, T& value) {
  if (in.size() < sizeof value) return false;
  std::memcpy(&value, in.data(), sizeof value);
  in.remove_prefix(sizeof value);
  return true;
}

fs::path tag_path(const fs::path& stem) { return fs::path(stem.string() + ".tag"); }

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
  put(out, uint32_t(kEmbeddingDim));
  put(out, uint32_t(kAnnMaxConnections));
  put(out, uint32_t(kAnnEfConstruction));
  put(out, uint32_t(sizeof(StoredVector)));
  put(out, whiten_digest);
  put(out, graph_size);
  put(out, graph_checksum);
  put(out, uint32_t(graph_name.size()));
  out += graph_name;
  put(out, uint64_t(ids.size()));
  out.append(reinterpret_cast<const char*>(ids.data()), ids.size() * sizeof(int64_t));
  put(out, siphash13(out.data(), out.size()));
  return out;
}

struct Tag {
  std::string graph_name;
  uint64_t graph_size = 0;
  uint64_t graph_checksum = 0;
  std::vector<int64_t> ids;
};

std::optional<Tag> read_tag(const fs::path& path, const std::string& catalogue_id, uint64_t whiten_digest) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size < sizeof kTagMagic + 8 || size > (uint64_t(1) << 34)) return std::nullopt;
  std::string bytes(size, '\0');
  {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return std::nullopt;
    for (size_t got = 0; got < bytes.size();) {
      ssize_t n = ::read(f.fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      got += size_t(n);
    }
  }
  uint64_t seal;
  std::memcpy(&seal, bytes.data() + bytes.size() - 8, 8);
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
  if (dim != kEmbeddingDim || m != kAnnMaxConnections || efc != kAnnEfConstruction || stored != sizeof(StoredVector) ||
      digest != whiten_digest)
    return std::nullopt;
  tag.graph_name.assign(in.data(), name_size);
  in.remove_prefix(name_size);
  if (!take(in, count) || in.size() != count * sizeof(int64_t)) return std::nullopt;
  tag.ids.resize(count);
  std::memcpy(tag.ids.data(), in.data(), in.size());
  return tag;
}

struct SavedGraph {
  std::unique_ptr<Graph> graph;
  std::vector<int64_t> ids;
};

// The saved graph of `stem` when its tag is whole, names this whitening table and a graph file that
// is exactly the one written; none otherwise (the caller then builds afresh).
std::optional<SavedGraph> load_saved_graph(const fs::path& stem, const std::string& catalogue_id,
                                           uint64_t whiten_digest, size_t capacity, unsigned threads) {
  if (catalogue_id.empty()) return std::nullopt;
  auto tag = read_tag(tag_path(stem), catalogue_id, whiten_digest);
  if (!tag || tag->ids.empty() || !is_graph_file_of(tag->graph_name, stem.filename().string())) return std::nullopt;
  const fs::path file = stem.parent_path() / tag->graph_name;
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size != tag->graph_size) return std::nullopt;
  try {
    if (file_checksum(file, size, threads) != tag->graph_checksum) return std::nullopt;
    auto graph = std::make_unique<Graph>();
    graph->load(file.string(), std::max(capacity, tag->ids.size()));
    if (!graph->well_formed(tag->ids.size())) return std::nullopt;
    return SavedGraph{std::move(graph), std::move(tag->ids)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string random_hex() {
  std::random_device rd;
  const uint64_t v = (uint64_t(rd()) << 32) ^ rd() ^ uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

// Writes the graph under a new name, then its tag (each to a temporary name, synced, then renamed),
// so that a tag always names a whole graph; then removes the graph files the tag no longer names.
void save_graph(const Graph& graph, const std::vector<int64_t>& ids, const std::string& catalogue_id,
                uint64_t whiten_digest, const fs::path& stem, unsigned threads) {
  const fs::path dir = stem.parent_path();
  const std::string base = stem.filename().string();
  const std::string name = base + "-" + random_hex() + ".hnsw";
  const fs::path part = dir / (name + ".part");
  const fs::path file = dir / name;
  std::error_code ec;
  try {
    const_cast<Graph&>(graph).saveIndex(part.string());
    const auto size = fs::file_size(part);
    if (size != graph.saved_bytes()) throw std::runtime_error("incomplete write of " + part.string());
    sync_path(part, O_RDONLY);
    const uint64_t checksum = file_checksum(part, size, threads);
    fs::rename(part, file);
    const fs::path tag = tag_path(stem);
    const fs::path tag_part(tag.string() + ".part");
    write_file(tag_part, make_tag(catalogue_id, ids, whiten_digest, name, size, checksum));
    fs::rename(tag_part, tag);
    sync_path(dir, O_RDONLY | O_DIRECTORY);
  } catch (...) {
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
      if (!time_ec && now - written > std::chrono::hours(1)) fs::remove(entry.path(), ec);
    }
  }
}

std::mutex& graph_build_mutex() {
  static std::mutex m;  // one graph build at a time: each already uses every pool thread
  return m;
}

struct BuildCancelled {};

// A read/write lock that lets a waiting writer in before new readers: with searches back to back, the
// default (readers first) would keep an insert waiting for as long as they go on.
class WriterFirstMutex {
 public:
  WriterFirstMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~WriterFirstMutex() { pthread_rwlock_destroy(&lock_); }
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;
  void lock() { check(pthread_rwlock_wrlock(&lock_)); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { check(pthread_rwlock_rdlock(&lock_)); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  static void check(int rc) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "index lock");
  }
  pthread_rwlock_t lock_;
};

struct ScanRows {
  std::vector<int64_t> ids;
  std::vector<float> vectors;
  std::vector<double> norms2;
};

}  // namespace ann_detail

using namespace ann_detail;

// ---- the index ---------------------------------------------------------------------------------

struct AnnIndexBuilder {
  static const std::shared_ptr<AnnIndex::State>& state(AnnIndex& index) { return index.state_; }
};

struct AnnIndex::State {
  // Lock order: graph_mutex, then ids_mutex.
  mutable WriterFirstMutex graph_mutex;
  mutable WriterFirstMutex ids_mutex;
  std::unique_ptr<Graph> graph;           // the graph in use; none while the searches scan
  std::shared_ptr<const ScanRows> rows;   // what the searches scan until the graph is in use
  std::deque<StoredVector> extra;         // inserted while the graph was being made
  std::vector<int64_t> file_ids;          // data id (or scan position) → files.id
  GraphSource source = GraphSource::None;
  unsigned threads = 1;
  bool exact_when_cheaper = true;
  size_t capacity = 0;                    // planned capacity of a graph made by an insert
  std::atomic<bool> cancel{false};
  mutable std::mutex settle_mutex;
  mutable std::condition_variable settle_cv;
  bool settled = true;
  BuildStats stats;  // under settle_mutex
};

namespace {

using State = AnnIndex::State;

struct BuildJob {
  std::shared_ptr<State> state;
  std::shared_ptr<const ScanRows> rows;
  fs::path graph_file;
  std::string catalogue_id;
  uint64_t whiten_digest = 0;
  size_t capacity = 0;
  unsigned threads = 1;
  std::function<void()> before_graph;
};

// Inserts `items` (row positions, or pointers to vectors) as the next entries, in parallel.
template <typename Get>
void add_entries(Graph& graph, size_t count, unsigned threads, const std::atomic<bool>& cancel, Get get) {
  const size_t base = graph.count();
  graph.reserve(base + count);
  graph.set_count(base + count);
  parallel_for(
      count, threads,
      [&](size_t j, unsigned) {
        if (cancel.load(std::memory_order_relaxed)) throw BuildCancelled{};
        graph.insert_at(base + j, get(j));
      },
      4);
}

// Inserts what arrived while the graph was made, then swaps the graph in for the scan. Most of the
// late entries go in under the read locks (searches go on); the last few under the write locks.
void catch_up_and_publish(State& s, std::unique_ptr<Graph> graph, std::vector<int64_t> graph_ids, size_t rows,
                          AnnIndex::GraphSource source, unsigned threads) {
  size_t done = 0;
  for (;;) {
    std::vector<const StoredVector*> batch;
    {
      std::shared_lock g(s.graph_mutex);
      std::shared_lock i(s.ids_mutex);
      for (size_t j = done; j < s.extra.size(); ++j) {
        batch.push_back(&s.extra[j]);  // a deque's elements stay where they are as it grows
        graph_ids.push_back(s.file_ids[rows + j]);
      }
    }
    if (batch.empty()) break;
    add_entries(*graph, batch.size(), threads, s.cancel, [&](size_t j) -> const StoredVector& { return *batch[j]; });
    done += batch.size();
    if (batch.size() < 64) break;
  }
  std::unique_lock g(s.graph_mutex);
  std::unique_lock i(s.ids_mutex);
  if (s.cancel) return;
  for (size_t j = done; j < s.extra.size(); ++j) {
    graph->reserve(graph->count() + 1);
    graph->insert_at(graph->count(), s.extra[j]);
    graph->set_count(graph->count() + 1);
    graph_ids.push_back(s.file_ids[rows + j]);
  }
  s.graph = std::move(graph);
  s.file_ids = std::move(graph_ids);
  s.rows.reset();
  s.extra.clear();
  s.source = source;
}

// Whether saved entry j of the graph holds the vector of row row_of[j] (to rounding: the whitened
// rows may have been whitened in other groups), so a graph answers by this catalogue's vectors only.
bool same_vectors(const Graph& graph, const std::vector<uint32_t>& row_of, const ScanRows& rows, unsigned threads) {
  constexpr size_t kPiece = 4096;
  std::atomic<bool> same{true};
  parallel_for((row_of.size() + kPiece - 1) / kPiece, threads, [&](size_t p, unsigned) {
    const size_t end = std::min(row_of.size(), (p + 1) * kPiece);
    for (size_t j = p * kPiece; j < end && same.load(std::memory_order_relaxed); ++j) {
      float saved[kEmbeddingDim];
      std::memcpy(saved, graph.getDataByInternalId(tableint(j)), sizeof saved);
      const float* row = rows.vectors.data() + size_t(row_of[j]) * kEmbeddingDim;
      for (size_t d = 0; d < kEmbeddingDim; ++d)
        if (!(std::fabs(saved[d] - row[d]) <= 1e-5f)) {
          same = false;
          break;
        }
    }
  });
  return same;
}

// Removes the saved graph of `stem` (its tag and graph files).
void remove_saved_graph(const fs::path& stem) {
  std::error_code ec;
  fs::remove(tag_path(stem), ec);
  const std::string base = stem.filename().string();
  for (const auto& entry : fs::directory_iterator(stem.parent_path(), ec))
    if (is_graph_file_of(entry.path().filename().string(), base)) fs::remove(entry.path(), ec);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void run_build(const BuildJob& job) {
  State& s = *job.state;
  AnnIndex::BuildStats stats;
  struct Settle {
    State& s;
    AnnIndex::BuildStats& stats;
    ~Settle() {
      std::lock_guard lock(s.settle_mutex);
      s.stats = stats;
      s.settled = true;
      s.settle_cv.notify_all();
    }
  } settle{s, stats};
  if (job.before_graph) job.before_graph();
  std::lock_guard one_build(graph_build_mutex());
  if (s.cancel) return;
  const ScanRows& rows = *job.rows;
  const size_t n = rows.ids.size();
  const size_t capacity = job.capacity ? job.capacity : planned_capacity(n);

  std::unique_ptr<Graph> graph;
  std::vector<int64_t> graph_ids;
  std::vector<uint32_t> to_add;
  auto source = AnnIndex::GraphSource::Built;
  auto clock = std::chrono::steady_clock::now();
  if (!job.graph_file.empty() && !job.catalogue_id.empty()) {
    if (auto saved = load_saved_graph(job.graph_file, job.catalogue_id, job.whiten_digest, capacity, job.threads)) {
      // Usable when every saved entry is still an embedded row with the vector the graph holds for it;
      // the rows it lacks are added.
      std::unordered_map<int64_t, uint32_t> position;
      position.reserve(n);
      for (size_t r = 0; r < n; ++r) position.emplace(rows.ids[r], uint32_t(r));
      std::vector<char> present(n, 0);
      std::vector<uint32_t> row_of(saved->ids.size());
      bool usable = true;
      for (size_t j = 0; j < saved->ids.size(); ++j) {
        auto it = position.find(saved->ids[j]);
        if (it == position.end() || present[it->second]) {
          usable = false;
          break;
        }
        present[it->second] = 1;
        row_of[j] = it->second;
      }
      if (usable) usable = same_vectors(*saved->graph, row_of, rows, job.threads);
      if (usable) {
        graph = std::move(saved->graph);
        graph_ids = std::move(saved->ids);
        for (size_t r = 0; r < n; ++r)
          if (!present[r]) to_add.push_back(uint32_t(r));
        graph->set_layers(ann_layer_count(graph_ids.size() + to_add.size()));
        source = AnnIndex::GraphSource::Loaded;
      }
    }
  }
  if (graph) stats.load_seconds = seconds_since(clock);
  clock = std::chrono::steady_clock::now();
  if (!graph) {
    graph = std::make_unique<Graph>(capacity, ann_layer_count(n));
    to_add.resize(n);
    for (size_t r = 0; r < n; ++r) to_add[r] = uint32_t(r);
  }
  try {
    add_entries(*graph, to_add.size(), job.threads, s.cancel, [&](size_t j) {
      const size_t r = to_add[j];
      StoredVector item;
      std::memcpy(item.values, rows.vectors.data() + r * kEmbeddingDim, sizeof item.values);
      item.norm2 = rows.norms2[r];
      return item;
    });
  } catch (const BuildCancelled&) {
    return;
  }
  for (uint32_t r : to_add) graph_ids.push_back(rows.ids[r]);
  stats.insert_seconds = seconds_since(clock);
  stats.inserted = to_add.size();
  if (!job.graph_file.empty() && !job.catalogue_id.empty() && !s.cancel &&
      (source == AnnIndex::GraphSource::Built || to_add.size() >= kResaveRows)) {
    clock = std::chrono::steady_clock::now();
    try {
      std::error_code ec;
      // The folder is gone when the catalogue's data was deleted meanwhile: nothing is saved.
      if (fs::is_directory(job.graph_file.parent_path(), ec))
        save_graph(*graph, graph_ids, job.catalogue_id, job.whiten_digest, job.graph_file, job.threads);
    } catch (const std::exception& e) {
      report_error(std::string("[ai] ANN graph save failed: ") + e.what());
    }
    stats.save_seconds = seconds_since(clock);
  }
  try {
    catch_up_and_publish(s, std::move(graph), std::move(graph_ids), n, source, job.threads);
  } catch (const BuildCancelled&) {
  }
}

std::vector<std::pair<float, uint32_t>> scan(const State& s, const StoredVector& query, size_t k) {
  const ScanRows& rows = *s.rows;
  const size_t n = rows.ids.size();
  auto near = exact_nearest(rows.vectors.data(), rows.norms2.data(), n, query.values, k, s.threads);
  if (s.extra.empty()) return near;
  for (size_t j = 0; j < s.extra.size(); ++j)
    near.emplace_back(stored_distance(&query, &s.extra[j], nullptr), uint32_t(n + j));
  std::sort(near.begin(), near.end());
  if (near.size() > k) near.resize(k);
  return near;
}

}  // namespace

int ann_layer_count(size_t n) {
  if (n == 0) return 3;
  const float ln = std::log(static_cast<float>(n));
  return std::clamp(static_cast<int>(ln), 3, 16);
}

AnnBreadth ann_search_breadth(size_t limit) {
  AnnBreadth b;
  b.k = std::min(limit, kAnnMaxNeighbours);
  b.ef = std::max<size_t>(kAnnEfPerNeighbour * b.k, kAnnMinEf);
  return b;
}

namespace {

// The k entries of `n` with the smallest distance(i), nearest first (ties by position), on `threads`.
template <typename Distance>
std::vector<std::pair<float, uint32_t>> nearest_by(size_t n, size_t k, unsigned threads, Distance distance) {
  using Near = std::pair<float, uint32_t>;
  k = std::min(k, n);
  if (k == 0) return {};
  constexpr size_t kChunk = 1024;
  const size_t chunks = (n + kChunk - 1) / kChunk;
  const unsigned workers = n >= 16 * kChunk ? std::max(1u, threads) : 1u;
  std::vector<std::vector<Near>> heaps(std::min<size_t>(workers, chunks));
  parallel_for(chunks, unsigned(heaps.size()), [&](size_t c, unsigned w) {
    auto& heap = heaps[w];
    const size_t end = std::min(n, (c + 1) * kChunk);
    for (size_t i = c * kChunk; i < end; ++i) {
      const Near item{distance(i), uint32_t(i)};
      if (heap.size() < k) {
        heap.push_back(item);
        std::push_heap(heap.begin(), heap.end());
      } else if (item < heap.front()) {
        std::pop_heap(heap.begin(), heap.end());
        heap.back() = item;
        std::push_heap(heap.begin(), heap.end());
      }
    }
  });
  std::vector<Near> all;
  for (auto& h : heaps) all.insert(all.end(), h.begin(), h.end());
  std::sort(all.begin(), all.end());
  all.resize(std::min(k, all.size()));
  return all;
}

}  // namespace

std::vector<std::pair<float, uint32_t>> exact_nearest(const float* vectors, const double* norms2, size_t n,
                                                      const float* query, size_t k, unsigned threads) {
  const double query_norm2 = embedding_dot(query, query);
  return nearest_by(n, k, threads, [&](size_t i) {
    return embedding_cosine_distance(query, query_norm2, vectors + i * kEmbeddingDim, norms2[i]);
  });
}

bool ann_prefers_exact_scan(size_t entries, const AnnBreadth& breadth) {
  return entries <= kAnnExactScanPerCandidate * breadth.ef;
}

AnnIndex::AnnIndex() : state_(std::make_shared<State>()) {}

AnnIndex::~AnnIndex() { state_->cancel = true; }

std::vector<AnnHit> AnnIndex::search(const std::vector<float>& query, size_t limit) const {
  std::vector<AnnHit> hits;
  if (query.size() != kEmbeddingDim) return hits;
  const AnnBreadth breadth = ann_search_breadth(limit);
  if (breadth.k == 0) return hits;
  const StoredVector q = make_stored(query.data());
  const State& s = *state_;
  std::shared_lock g(s.graph_mutex);
  std::shared_lock i(s.ids_mutex);
  std::vector<std::pair<float, uint32_t>> near;
  if (s.graph && s.exact_when_cheaper && ann_prefers_exact_scan(s.graph->count(), breadth)) {
    const Graph& graph = *s.graph;
    near = nearest_by(graph.count(), breadth.k, s.threads, [&](size_t i) {
      return stored_distance(&q, graph.getDataByInternalId(tableint(i)), nullptr);
    });
  } else if (s.graph) {
    near = s.graph->knn(q, breadth.k, breadth.ef);
  } else if (s.rows) {
    near = scan(s, q, breadth.k);
  }
  hits.reserve(near.size());
  for (const auto& [distance, id] : near)
    if (id < s.file_ids.size()) hits.push_back({s.file_ids[id], 1.0f - distance});
  return hits;
}

std::vector<AnnHit> AnnIndex::search_graph(const std::vector<float>& query, size_t k, size_t ef) const {
  std::vector<AnnHit> hits;
  if (query.size() != kEmbeddingDim) return hits;
  const StoredVector q = make_stored(query.data());
  const State& s = *state_;
  std::shared_lock g(s.graph_mutex);
  std::shared_lock i(s.ids_mutex);
  if (!s.graph) return hits;
  for (const auto& [distance, id] : s.graph->knn(q, k, ef))
    if (id < s.file_ids.size()) hits.push_back({s.file_ids[id], 1.0f - distance});
  return hits;
}

void AnnIndex::insert(int64_t file_id, const std::vector<float>& vector) {
  if (vector.size() != kEmbeddingDim) return;
  const StoredVector item = make_stored(vector.data());
  State& s = *state_;
  std::unique_lock g(s.graph_mutex);
  std::unique_lock i(s.ids_mutex);
  if (!s.graph && s.rows) {  // the graph is being made: scanned now, added by the builder
    s.extra.push_back(item);
    s.file_ids.push_back(file_id);
    return;
  }
  if (!s.graph) {
    s.graph = std::make_unique<Graph>(s.capacity ? s.capacity : planned_capacity(0), ann_layer_count(0));
    s.source = GraphSource::Built;
  }
  Graph& graph = *s.graph;
  const size_t id = s.file_ids.size();
  graph.reserve(id + 1);
  graph.insert_at(id, item);
  graph.set_count(id + 1);
  s.file_ids.push_back(file_id);
}

size_t AnnIndex::size() const {
  std::shared_lock i(state_->ids_mutex);
  return state_->file_ids.size();
}

size_t AnnIndex::memory_bytes() const {
  const State& s = *state_;
  std::shared_lock g(s.graph_mutex);
  std::shared_lock i(s.ids_mutex);
  size_t bytes = s.file_ids.capacity() * sizeof(int64_t);
  if (s.graph) bytes += s.graph->memory_bytes();
  if (s.rows) bytes += s.rows->vectors.capacity() * sizeof(float) + s.rows->norms2.capacity() * sizeof(double);
  return bytes;
}

size_t AnnIndex::capacity() const {
  std::shared_lock g(state_->graph_mutex);
  return state_->graph ? state_->graph->capacity() : 0;
}

AnnIndex::GraphSource AnnIndex::graph_source() const {
  std::shared_lock g(state_->graph_mutex);
  return state_->source;
}

AnnIndex::BuildStats AnnIndex::build_stats() const {
  std::lock_guard lock(state_->settle_mutex);
  return state_->stats;
}

void AnnIndex::wait_for_graph() const {
  std::unique_lock lock(state_->settle_mutex);
  state_->settle_cv.wait(lock, [&] { return state_->settled; });
}

namespace {

// Hands every usable embedded row (id, 2048-byte BLOB) with an id in [lo, hi] to `sink`, in the
// table's order. A failure while stepping ends the rows; a statement that cannot run throws.
template <typename Sink>
void step_embedding_rows(Connection& c, int64_t lo, int64_t hi, Sink sink) {
  auto st = c.prepare(
      "SELECT id, embedding FROM files\n"
      "WHERE embedding_status = 'done' AND embedding IS NOT NULL AND id BETWEEN ?1 AND ?2");
  st.bind(1, lo).bind(2, hi);
  try {
    while (st.step()) {
      if (sqlite3_column_type(st.raw(), 0) != SQLITE_INTEGER || sqlite3_column_type(st.raw(), 1) != SQLITE_BLOB)
        continue;
      const std::string_view blob = st.blob(1);
      if (blob.size() != kEmbeddingBlobBytes) continue;  // not whole floats, or not 512 of them
      sink(st.int64(0), blob);
    }
  } catch (const DbError&) {
    // A failure while stepping keeps the rows read so far.
  }
}

}  // namespace

// The rows are read in id ranges side by side, each on a pooled connection of its own, so reading
// them is bound by the disk rather than by one thread stepping and decoding.
EmbeddingRows read_embedding_rows(Database& db) {
  constexpr int64_t kRowsPerPart = 16384;
  int64_t lo = 0, hi = -1, done = 0;
  {
    auto c = db.conn();
    auto st = c->prepare("SELECT min(id), max(id) FROM files");
    if (st.step() && sqlite3_column_type(st.raw(), 0) == SQLITE_INTEGER) lo = st.int64(0), hi = st.int64(1);
    done = c->try_query_int64_or(0, "SELECT COUNT(*) FROM files WHERE embedding_status = 'done'");
  }
  if (hi < lo) return {};
  const uint64_t span = uint64_t(hi - lo) + 1;
  const size_t parts = size_t(std::clamp<int64_t>(std::min<int64_t>(done, int64_t(span)) / kRowsPerPart, 1,
                                                  std::min<int64_t>(pool_thread_count(), 8)));
  const uint64_t step = (span + parts - 1) / parts;
  std::vector<EmbeddingRows> pieces(parts);
  std::vector<std::exception_ptr> failures(parts);
  parallel_for(parts, unsigned(parts), [&](size_t p, unsigned) {
    const int64_t from = lo + int64_t(p * step);
    const int64_t to = p + 1 == parts ? hi : from + int64_t(step) - 1;
    EmbeddingRows& rows = pieces[p];
    const size_t planned = size_t(done) / parts + 64;
    rows.ids.reserve(planned);
    rows.vectors.reserve(planned * kEmbeddingDim);
    auto read = [&](Connection& c) {
      step_embedding_rows(c, from, to, [&](int64_t id, std::string_view blob) {
        rows.vectors.resize(rows.vectors.size() + kEmbeddingDim);
        decode_embedding_blob(blob, rows.vectors.data() + rows.vectors.size() - kEmbeddingDim);
        rows.ids.push_back(id);
      });
    };
    try {
      if (parts == 1) {
        auto c = db.conn();
        read(*c);
      } else {
        auto c = db.pooled_conn();
        read(*c);
      }
    } catch (...) {
      failures[p] = std::current_exception();
    }
  }, 1);
  for (auto& f : failures)
    if (f) std::rethrow_exception(f);
  if (parts == 1) return std::move(pieces[0]);
  EmbeddingRows all;
  size_t n = 0;
  for (const auto& piece : pieces) n += piece.size();
  all.ids.reserve(n);
  all.vectors.resize(n * kEmbeddingDim);
  size_t at = 0;
  for (auto& piece : pieces) {
    all.ids.insert(all.ids.end(), piece.ids.begin(), piece.ids.end());
    std::memcpy(all.vectors.data() + at * kEmbeddingDim, piece.vectors.data(), piece.vectors.size() * sizeof(float));
    at += piece.size();
    std::vector<int64_t>().swap(piece.ids);
    std::vector<float>().swap(piece.vectors);
  }
  return all;
}

fs::path ann_graph_file(Database& db, bool whitened) {
  fs::path folder;
  {
    auto c = db.conn();
    folder = catalogue_folder(*c);
  }
  if (folder.empty()) return {};
  return catalogue_index_dir(folder) / (whitened ? "ann-whitened" : "ann-raw");
}

namespace {

// The index over rows that are whitened already when `whitened` says so (else by `whiten` here).
std::shared_ptr<AnnIndex> build_from_rows(EmbeddingRows rows, const WhitenParams* whiten, bool whitened,
                                          AnnBuildOptions options);

}  // namespace

std::shared_ptr<AnnIndex> build_ann_index_from_rows(EmbeddingRows rows, const WhitenParams* whiten,
                                                    AnnBuildOptions options) {
  return build_from_rows(std::move(rows), whiten, false, std::move(options));
}

namespace {

std::shared_ptr<AnnIndex> build_from_rows(EmbeddingRows rows, const WhitenParams* whiten, bool whitened,
                                          AnnBuildOptions options) {
  const unsigned threads = options.threads ? options.threads : pool_thread_count();
  auto index = std::make_shared<AnnIndex>();
  State& s = *AnnIndexBuilder::state(*index);
  s.threads = threads;
  s.exact_when_cheaper = options.exact_when_cheaper;
  s.capacity = options.capacity;
  const size_t n = rows.size();
  if (n == 0) {
    // Nothing to save; a graph saved earlier (of another catalogue, or of rows since deleted) goes.
    if (!options.graph_file.empty()) remove_saved_graph(options.graph_file);
    s.graph = std::make_unique<Graph>(options.capacity ? options.capacity : planned_capacity(0), ann_layer_count(0));
    s.source = AnnIndex::GraphSource::Built;
    return index;
  }
  auto scan = std::make_shared<ScanRows>();
  scan->ids = std::move(rows.ids);
  scan->vectors = std::move(rows.vectors);
  scan->norms2.resize(n);
  constexpr size_t kPiece = 256;
  parallel_for((n + kPiece - 1) / kPiece, threads, [&](size_t p, unsigned) {
    const size_t begin = p * kPiece, count = std::min(kPiece, n - begin);
    float* v = scan->vectors.data() + begin * kEmbeddingDim;
    if (whiten && !whitened) whiten_embeddings(*whiten, v, v, count);
    for (size_t r = begin; r < begin + count; ++r)
      scan->norms2[r] = embedding_dot(scan->vectors.data() + r * kEmbeddingDim, scan->vectors.data() + r * kEmbeddingDim);
  });
  s.file_ids = scan->ids;
  s.rows = scan;
  s.settled = false;

  BuildJob job;
  job.state = AnnIndexBuilder::state(*index);
  job.rows = scan;
  job.graph_file = options.graph_file;
  job.catalogue_id = options.catalogue_id;
  job.whiten_digest = whiten ? whiten_params_digest(*whiten) : 0;
  job.capacity = options.capacity;
  job.threads = threads;
  job.before_graph = std::move(options.before_graph);
  if (!options.background) {
    run_build(job);
    return index;
  }
  try {
    start_background("ai", "ann-build", [job = std::move(job)] { run_build(job); });
  } catch (...) {
    std::lock_guard lock(s.settle_mutex);
    s.settled = true;  // no thread: the index keeps answering by the scan
    report_error("[ai] ANN graph build could not start");
  }
  return index;
}

}  // namespace

std::shared_ptr<AnnIndex> build_ann_index(Database& db, const WhitenParams* whiten, AnnBuildOptions options) {
  return build_from_rows(read_embedding_rows(db), whiten, false, std::move(options));
}

AnnBuildOptions catalogue_build_options(Database& db, bool whitened) {
  AnnBuildOptions options;
  options.graph_file = ann_graph_file(db, whitened);
  if (!options.graph_file.empty()) {
    fs::path folder;
    {
      auto c = db.conn();
      options.catalogue_id = catalogue_id(*c);
      folder = catalogue_folder(*c);
    }
    remove_legacy_index_files(folder);  // saved by earlier versions, without the catalogue's identity
    std::error_code ec;
    fs::create_directories(options.graph_file.parent_path(), ec);
  }
  return options;
}

std::shared_ptr<AnnIndex> build_ann_index(Database& db, const WhitenParams* whiten) {
  return build_ann_index(db, whiten, catalogue_build_options(db, whiten != nullptr));
}

void ann_index_insert(AnnIndex& index, int64_t file_id, const std::vector<float>& vector, const WhitenParams* whiten) {
  if (vector.size() != kEmbeddingDim) return;
  if (whiten) index.insert(file_id, whiten_embedding(*whiten, vector));
  else index.insert(file_id, vector);
}

}  // namespace kolvanet
