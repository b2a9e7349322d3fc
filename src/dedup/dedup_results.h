#pragma once
// The store of the latest completed result of each layer, by layer key (one per application, in
// DedupState). It lives in memory until the application ends; a layer that did not complete in the latest run keeps the result of
// the last run in which it did.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json_writer.h"
#include "dedup/dedup_records.h"
#include "deletion/deletion_door.h"

namespace kolvanet {

// One page of a layer's stored groups (reply of get_dedup_groups).
// It carries the layer's totals as they are now (after deletions), so that a page shows current
// summary figures with any page it loads (a limit of 0 asks for the totals alone).
struct DedupGroupPage {
  std::vector<DedupGroup> groups;
  bool has_more = false;  // groups exist after this page
  uint64_t group_count = 0;
  uint64_t total_files = 0;
  uint64_t total_bytes = 0;
  uint64_t total_best = 0;
  KV_FIELDS(groups, has_more, group_count, total_files, total_bytes, total_best)
};

class DedupResultStore {
 public:
  // Replaces the layer's list (an empty list is stored like any other).
  void put(const std::string& layer_key, std::vector<DedupGroup> groups);
  // Copies of the groups at positions [offset, offset + limit); none when the layer has no result.
  std::optional<DedupGroupPage> page(std::string_view layer_key, uint64_t offset, uint64_t limit) const;
  // A copy of every stored group, layer by layer in key order.
  std::vector<DedupGroup> all_groups() const;
  // Takes deleted files out of every stored group: totals and the best member follow, and a group
  // left with fewer than two members is dropped.
  void drop_members(const std::unordered_set<int64_t>& file_ids);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<DedupGroup>, std::less<>> by_layer_;
};

// The groups as the deletion door reads them: identical content for the identical layer, alike for
// the others, each member with the file the analysis saw.
std::vector<StoredGroup> stored_groups_of(const std::vector<DedupGroup>& groups);

}  // namespace kolvanet
