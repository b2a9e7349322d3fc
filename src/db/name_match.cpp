#include "db/name_match.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/parallel.h"
#include "base/unicode_case.h"

namespace kolvanet {

namespace {

using Dir = NameTable::Dir;
using Entry = NameTable::Entry;
constexpr uint32_t kNoDir = NameTable::kNoDir;

// Whether `hay` contains `needle` (both folded).
inline bool contains(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  if (hay.size() < needle.size()) return false;
  const char first = needle[0];
  const char* p = hay.data();
  const char* end = hay.data() + hay.size() - needle.size() + 1;
  while (p < end) {
    p = static_cast<const char*>(std::memchr(p, first, size_t(end - p)));
    if (!p) return false;
    if (std::memcmp(p + 1, needle.data() + 1, needle.size() - 1) == 0) return true;
    ++p;
  }
  return false;
}

constexpr size_t kChunk = 16384;  // small enough that a thread held up by the machine strands little

// A text holding "/", as `head` "/" `tail` at its last "/": a match that is not inside a folder's
// text nor inside a name has its last "/" on the "/" before some path's last component (nothing
// after that "/" holds another one), so `head` ends the folder's text and `tail` starts what follows.
struct Across {
  std::vector<std::string_view> head_parts;  // `head` split at its "/"
  std::string_view tail;

  explicit Across(std::string_view needle) {
    const size_t last = needle.rfind('/');
    tail = needle.substr(last + 1);
    const std::string_view head = needle.substr(0, last);
    size_t start = 0;
    while (true) {
      const size_t slash = head.find('/', start);
      head_parts.push_back(
          head.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }

  // Whether folder `d`'s text (its parents' components and its own, joined by "/") ends with `head`:
  // its own component and those of its nearest parents equal the parts of `head` after its first
  // "/", and the next parent's component ends with the part before it.
  bool ends_with_head(const NameTable& t, uint32_t d) const {
    const auto& dirs = t.dirs();
    for (size_t j = head_parts.size() - 1; j > 0; --j) {
      if (d == kNoDir || t.component(dirs[d]) != head_parts[j]) return false;
      d = dirs[d].parent;
    }
    return d != kNoDir && t.component(dirs[d]).ends_with(head_parts[0]);
  }
};

// Per folder: whether its text holds the needle, and (for a needle with "/") whether it ends with the
// needle's head. Parents come before their children, so a parent's answer passes down in one pass.
struct FolderHits {
  std::vector<uint8_t> hit, ends_head;
};

FolderHits match_folders(const NameTable& t, std::string_view needle, const Across* across, unsigned threads) {
  const auto& dirs = t.dirs();
  FolderHits f;
  f.hit.assign(dirs.size(), 0);
  if (across) f.ends_head.assign(dirs.size(), 0);
  parallel_for((dirs.size() + kChunk - 1) / kChunk, threads, [&](size_t k, unsigned) {
    const size_t end = std::min(dirs.size(), (k + 1) * kChunk);
    for (size_t i = k * kChunk; i < end; ++i) {
      if (across) f.ends_head[i] = across->ends_with_head(t, uint32_t(i));
      else f.hit[i] = contains(t.component(dirs[i]), needle);
    }
  });
  for (size_t i = 0; i < dirs.size(); ++i) {
    const uint32_t parent = dirs[i].parent;
    if (parent == kNoDir) continue;
    if (across) f.hit[i] = f.hit[parent] || (f.ends_head[parent] && t.component(dirs[i]).starts_with(across->tail));
    else f.hit[i] |= f.hit[parent];
  }
  return f;
}

}  // namespace

NameMemoryAnswer match_names(const NameTable& t, std::string_view needle_text,
                             const std::optional<std::string>& file_type, int64_t limit) {
  const std::string needle = lower_ascii(needle_text);
  const unsigned threads = std::min(4u, available_cpus());
  const auto& entries = t.entries();
  const auto& types = t.types();
  std::optional<uint16_t> want;
  bool none_wanted = false;
  if (file_type) {
    auto it = std::find(types.begin(), types.end(), *file_type);
    if (it == types.end()) none_wanted = true;
    else want = uint16_t(it - types.begin());
  }
  std::optional<Across> across;
  if (needle.find('/') != std::string::npos) across.emplace(needle);
  const FolderHits folders = match_folders(t, needle, across ? &*across : nullptr, threads);

  struct Part {
    std::vector<int64_t> counts;
    std::vector<uint32_t> top;  // a heap whose front ranks last
  };
  const size_t keep = size_t(std::max<int64_t>(0, limit));
  const size_t chunks = (entries.size() + kChunk - 1) / kChunk;
  std::vector<Part> parts(chunks);
  auto worse = [&](uint32_t a, uint32_t b) { return t.before(entries[a], entries[b]); };
  parallel_for(chunks, threads, [&](size_t k, unsigned) {
    Part& part = parts[k];
    part.counts.assign(types.size(), 0);
    const size_t end = std::min(entries.size(), (k + 1) * kChunk);
    for (size_t i = k * kChunk; i < end; ++i) {
      const Entry& e = entries[i];
      if (e.flags & NameTable::kDead) continue;
      const bool name_in_last = e.flags & NameTable::kNameEndsLast;
      bool hit = folders.hit[e.dir];
      if (!hit && across) {
        // The last component holds no "/": only the join before it can, and a name that is not the
        // end of the path (a writer's own text).
        hit = (!(e.flags & NameTable::kWholePath) && folders.ends_head[e.dir] && t.last(e).starts_with(across->tail)) ||
              (!name_in_last && contains(t.name(e), needle));
      } else if (!hit) {
        hit = contains(t.last(e), needle) || (!name_in_last && contains(t.name(e), needle));
      }
      if (!hit) continue;
      ++part.counts[e.type];
      if (none_wanted || (want && e.type != *want) || keep == 0) continue;
      const auto idx = uint32_t(i);
      if (part.top.size() < keep) {
        part.top.push_back(idx);
        std::push_heap(part.top.begin(), part.top.end(), worse);
      } else if (worse(idx, part.top.front())) {
        std::pop_heap(part.top.begin(), part.top.end(), worse);
        part.top.back() = idx;
        std::push_heap(part.top.begin(), part.top.end(), worse);
      }
    }
  });
  NameMemoryAnswer a;
  std::vector<int64_t> counts(types.size(), 0);
  std::vector<uint32_t> top;
  for (auto& p : parts) {
    for (size_t i = 0; i < p.counts.size(); ++i) counts[i] += p.counts[i];
    top.insert(top.end(), p.top.begin(), p.top.end());
  }
  for (size_t i = 0; i < types.size(); ++i)
    if (counts[i] > 0) a.type_counts.emplace_back(types[i], counts[i]);
  const size_t n = std::min(keep, top.size());
  std::partial_sort(top.begin(), top.begin() + ptrdiff_t(n), top.end(), worse);
  a.ids.reserve(n);
  for (size_t i = 0; i < n; ++i) a.ids.push_back(entries[top[i]].id);
  return a;
}

}  // namespace kolvanet
