#include "dedup/dedup_shared.h"

#include <algorithm>

namespace kolvanet {

std::string source_filter_clause(size_t source_count) {
  if (source_count == 0) return "";
  std::string clause = " AND source IN (";
  for (size_t i = 0; i < source_count; ++i) clause += i ? ",?" : "?";
  return clause + ")";
}

int bind_sources(Statement& st, int first, const std::vector<std::string>& sources) {
  for (const auto& s : sources) st.bind(first++, s);
  return first;
}

bool row_has_types(Statement& st, std::initializer_list<int> types) {
  int col = 0;
  for (int type : types)
    if (sqlite3_column_type(st.raw(), col++) != type) return false;
  return true;
}

DedupPool build_hash_pool() { return DedupPool(pool_thread_count()); }

void order_group_members(std::vector<DedupGroup>& groups) {
  for (auto& g : groups) {
    if (g.files.size() < 2) continue;
    std::stable_sort(g.files.begin(), g.files.end(), [](const DuplicateFile& a, const DuplicateFile& b) {
      if (a.is_best != b.is_best) return a.is_best;
      return a.file_size > b.file_size;
    });
  }
}

void LayerIssues::note(std::string text) {
  std::lock_guard lock(mutex_);
  if (count_++ == 0) first_ = std::move(text);
}

std::string LayerIssues::summary() const {
  std::lock_guard lock(mutex_);
  if (count_ == 0) return "";
  if (count_ == 1) return first_;
  return first_ + " (and " + std::to_string(count_ - 1) + " more in this run)";
}

size_t LayerIssues::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace kolvanet
