#include "ai/hnsw_graph.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <immintrin.h>

// hnswlib defines a few CPU-probing functions at namespace scope in its header; this is the one
// translation unit of the program that includes it.
#include <hnswlib/hnswlib.h>

namespace kolvanet {

namespace {

using hnswlib::tableint;

float space_distance(const void* a, const void* b, const void*) { return graph_distance(a, b); }

class CosineSpace final : public hnswlib::SpaceInterface<float> {
 public:
  size_t get_data_size() override { return sizeof(GraphVector); }
  hnswlib::DISTFUNC<float> get_dist_func() override { return &space_distance; }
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

size_t grown_capacity(size_t capacity) { return capacity + std::max<size_t>(capacity / 2, 1024); }

}  // namespace

// hnswlib's graph with the insertion and the search this index needs: entries go in at a given data
// id (so a parallel build keeps row order in the ids) on a level drawn from that id and capped by the
// layer count; the entry point is read under the graph's own lock; a search takes its candidate list
// from the caller, so concurrent searches share nothing mutable.
class HnswGraph::Impl : public hnswlib::HierarchicalNSW<float> {
  using Base = hnswlib::HierarchicalNSW<float>;
  using Candidates = std::priority_queue<std::pair<float, tableint>, std::vector<std::pair<float, tableint>>,
                                         CompareByFirst>;

 public:
  Impl(size_t capacity, int layers)
      : Base(&cosine_space(), std::max<size_t>(capacity, 1), kAnnMaxConnections, kAnnEfConstruction), layers_(layers) {}

  // An empty shell for load(); hnswlib's matching constructor leaves every field unset.
  Impl() : Base(&cosine_space()) {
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

  bool well_formed(size_t expected) const {
    const size_t links0 = kAnnMaxConnections * 2 * sizeof(tableint) + sizeof(hnswlib::linklistsizeint);
    if (cur_element_count != expected || expected == 0 || M_ != kAnnMaxConnections || maxM_ != kAnnMaxConnections ||
        maxM0_ != 2 * kAnnMaxConnections || offsetLevel0_ != 0 || size_links_level0_ != links0 ||
        offsetData_ != links0 || label_offset_ != links0 + sizeof(GraphVector) ||
        size_data_per_element_ != links0 + sizeof(GraphVector) + sizeof(hnswlib::labeltype))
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

  // At most one node's lock is held at a time (after the graph's top lock, which a
  // new top entry keeps for its whole insertion), so parallel inserts cannot wait on each other in a
  // cycle: a node's links are read or changed only under its own lock.
  void insert_at(size_t index, const GraphVector& item) {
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

  std::vector<std::pair<float, uint32_t>> knn(const GraphVector& query, size_t k, size_t ef) const {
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

  size_t memory_bytes() const {
    size_t total = max_elements_ * (size_data_per_element_ + sizeof(void*) + sizeof(int) + sizeof(std::mutex));
    for (size_t i = 0; i < cur_element_count; ++i)
      if (element_levels_[i] > 0) total += size_links_per_element_ * element_levels_[i] + sizeof(tableint);
    return total;
  }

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

GraphVector make_graph_vector(const float* values) {
  GraphVector g{};
  float largest = 0;
  for (size_t i = 0; i < kEmbeddingDim; ++i) largest = std::max(largest, std::fabs(values[i]));
  if (!(largest > 0) || !std::isfinite(largest)) return g;  // no direction: every code 0, 1 away from all
  const float step = largest / 127.0f;
  int64_t length2 = 0;
  for (size_t i = 0; i < kEmbeddingDim; ++i) {
    const int code = std::clamp(int(std::lrint(values[i] / step)), -127, 127);
    g.codes[i] = int8_t(code);
    length2 += code * code;
  }
  g.inverse_length = length2 > 0 ? float(1.0 / std::sqrt(double(length2))) : 0.0f;
  return g;
}

namespace {

int32_t code_dot_portable(const int8_t* x, const int8_t* y) {
  int32_t dot = 0;
  for (size_t i = 0; i < kEmbeddingDim; ++i) dot += int16_t(x[i]) * int16_t(y[i]);
  return dot;
}

// 16 codes at a time widened to 16 bits, multiplied and summed in pairs into 32-bit lanes (exact).
__attribute__((target("avx2"))) int32_t code_dot_avx2(const int8_t* x, const int8_t* y) {
  __m256i s0 = _mm256_setzero_si256(), s1 = s0;
  for (size_t i = 0; i < kEmbeddingDim; i += 32) {
    const __m256i a0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)));
    const __m256i b0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i)));
    const __m256i a1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i + 16)));
    const __m256i b1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i + 16)));
    s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(a0, b0));
    s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(a1, b1));
  }
  const __m256i s = _mm256_add_epi32(s0, s1);
  __m128i t = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4e));
  t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xb1));
  return _mm_cvtsi128_si32(t);
}

const bool kCodeDotAvx2 = __builtin_cpu_supports("avx2") != 0;

}  // namespace

float graph_distance(const void* a, const void* b) {
  // The entry's block lies 4-byte aligned in the graph's memory: the codes are read as bytes.
  const auto* x = static_cast<const int8_t*>(a);
  const auto* y = static_cast<const int8_t*>(b);
  const int32_t dot = kCodeDotAvx2 ? code_dot_avx2(x, y) : code_dot_portable(x, y);
  float ix, iy;
  std::memcpy(&ix, x + kEmbeddingDim, sizeof ix);
  std::memcpy(&iy, y + kEmbeddingDim, sizeof iy);
  const float d = 1.0f - float(dot) * ix * iy;
  if (ix == 0 || iy == 0 || !(d == d)) return 1.0f;
  return std::max(d, 0.0f);
}

HnswGraph::HnswGraph(size_t capacity, int layers) : impl_(std::make_unique<Impl>(capacity, layers)) {}
HnswGraph::HnswGraph(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HnswGraph::~HnswGraph() = default;

std::unique_ptr<HnswGraph> HnswGraph::load(const std::string& path, size_t capacity) {
  auto impl = std::make_unique<Impl>();
  impl->load(path, capacity);
  return std::unique_ptr<HnswGraph>(new HnswGraph(std::move(impl)));
}

void HnswGraph::save(const std::string& path) const { impl_->saveIndex(path); }
uint64_t HnswGraph::saved_bytes() const { return impl_->saved_bytes(); }
bool HnswGraph::well_formed(size_t expected) const { return impl_->well_formed(expected); }
size_t HnswGraph::count() const { return impl_->count(); }
size_t HnswGraph::capacity() const { return impl_->capacity(); }
void HnswGraph::set_count(size_t n) { impl_->set_count(n); }
void HnswGraph::set_layers(int layers) { impl_->set_layers(layers); }
void HnswGraph::reserve(size_t needed) { impl_->reserve(needed); }
void HnswGraph::insert_at(size_t index, const GraphVector& item) { impl_->insert_at(index, item); }
std::vector<std::pair<float, uint32_t>> HnswGraph::knn(const GraphVector& query, size_t k, size_t ef) const {
  return impl_->knn(query, k, ef);
}
const void* HnswGraph::stored_at(size_t i) const { return impl_->getDataByInternalId(tableint(i)); }
size_t HnswGraph::memory_bytes() const { return impl_->memory_bytes(); }

}  // namespace kolvanet
