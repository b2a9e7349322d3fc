/*
 * Holds one list of groups per layer key, with a single mutex around the map. put swaps in a
 * finished list, drop_members edits the lists in place after deletions, and readers receive
 * copies, so no reference into the map outlives the lock. Page totals are summed again on each
 * call and so match the list being paged.
 */
#include "dedup/dedup_results.h"

#include <algorithm>
#include <utility>

namespace kolvanet {

void DedupResultStore::put(const std::string& layer_key, std::vector<DedupGroup> groups) {
  std::vector<DedupGroup> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(by_layer_[layer_key], std::move(groups));
  }
  // `old` is freed here, outside the lock.
}

std::optional<DedupGroupPage> DedupResultStore::page(std::string_view layer_key, uint64_t offset,
                                                     uint64_t limit) const {
  std::lock_guard lock(mutex_);
  auto it = by_layer_.find(layer_key);
  if (it == by_layer_.end()) return std::nullopt;
  const auto& groups = it->second;
  const uint64_t n = groups.size();
  // Keeps the sum from wrapping: offset 10 with the largest limit would come to 9 and give an
  // empty page. With 25 groups, offset 20 and limit 10, end is 30 and stop is 25, so five groups
  // are copied and has_more is false.
  const uint64_t end = limit > UINT64_MAX - offset ? UINT64_MAX : offset + limit;
  const uint64_t stop = std::min(end, n);
  DedupGroupPage page;
  if (offset < stop) page.groups.assign(groups.begin() + offset, groups.begin() + stop);
  page.has_more = end < n;
  const DedupLayerSummary totals = summarize_groups(layer_key, groups);
  page.group_count = totals.group_count;
  page.total_files = totals.total_files;
  page.total_bytes = totals.total_bytes;
  page.total_best = totals.total_best;
  return page;
}

std::vector<DedupGroup> DedupResultStore::all_groups() const {
  std::lock_guard lock(mutex_);
  std::vector<DedupGroup> all;
  for (const auto& [key, groups] : by_layer_) all.insert(all.end(), groups.begin(), groups.end());
  return all;
}

void DedupResultStore::drop_members(const std::unordered_set<int64_t>& file_ids) {
  if (file_ids.empty()) return;
  std::lock_guard lock(mutex_);
  for (auto& [key, groups] : by_layer_) {
    for (auto& g : groups) {
      const size_t before = g.files.size();
      std::erase_if(g.files, [&](const DuplicateFile& f) { return file_ids.count(f.file_id) > 0; });
      if (g.files.size() == before) continue;
      g.total_size_bytes = 0;
      // A deleted best member leaves the group without one, unless a survivor carries the flag
      // itself.
      g.best_file_id.reset();
      for (const auto& f : g.files) {
        g.total_size_bytes += f.file_size;
        if (f.is_best) g.best_file_id = f.file_id;
      }
    }
    // The layer's key stays even when its list becomes empty, so page still answers with a page
    // instead of nullopt.
    std::erase_if(groups, [](const DedupGroup& g) { return g.files.size() < 2; });
  }
}

void DedupResultStore::clear() {
  std::lock_guard lock(mutex_);
  by_layer_.clear();
}

std::vector<StoredGroup> stored_groups_of(const std::vector<DedupGroup>& groups) {
  std::vector<StoredGroup> out;
  out.reserve(groups.size());
  for (const auto& g : groups) {
    StoredGroup s;
    s.identical = g.layer == DedupLayer::Sha256;
    for (const auto& f : g.files) s.members.push_back({f.file_id, f.seen});
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kolvanet
