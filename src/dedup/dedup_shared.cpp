/*
 * Takes a layer from its candidate query to groups ready to be stored. The query's filter comes
 * from source_filter_clause and bind_sources; the finished groups pass through
 * resolve_member_identity before order_group_members, since a merge can change which members there
 * are and which path each one has. File failures gather in LayerIssues behind a mutex, apart from
 * the groups.
 */
#include "dedup/dedup_shared.h"

#include <algorithm>
#include <cstdlib>

#include "base/vocabulary.h"

namespace kolvanet {

std::string source_filter_clause(size_t source_count) {
  if (source_count == 0) return "";
  std::string clause = " AND source IN (";
  for (size_t i = 0; i < source_count; ++i) clause += i ? ",?" : "?";
  return clause + ")";
}

// The number of sources must match the count given to source_filter_clause. From placeholder 2,
// three sources take 2, 3 and 4, and 5 is returned.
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

namespace {

// Whether a member's path names a file on this computer or a drive (not a phone or a cloud drive).
bool on_local_disk(const DuplicateFile& f) {
  if (f.file_path.empty() || f.file_path[0] != '/' || is_phone_source_name(f.source)) return false;
  return f.source != kBaiduSource && f.source != kAliSource && f.source != kWeiyunSource;
}

// Whether the path reaches its file without a symbolic link on the way.
bool reached_directly(const std::string& path) {
  // realpath allocates its result, hence the free; a path it cannot resolve counts as not direct.
  char* real = ::realpath(path.c_str(), nullptr);
  const bool direct = real && path == real;
  std::free(real);
  return direct;
}

}  // namespace

void resolve_member_identity(std::vector<DedupGroup>& groups) {
  for (auto& g : groups) {
    std::vector<DuplicateFile> kept;
    kept.reserve(g.files.size());
    for (auto& f : g.files) {
      if (!f.seen && on_local_disk(f)) f.seen = disk_stamp(f.file_path);
      // A member without a stamp is never merged, since nothing shows which file it is.
      auto same = f.seen ? std::find_if(kept.begin(), kept.end(),
                                        [&](const DuplicateFile& k) { return k.seen && k.seen->same_file(*f.seen); })
                         : kept.end();
      if (same == kept.end()) {
        kept.push_back(std::move(f));
        continue;
      }
      // Read before the move below, which overwrites the kept member's flag along with its path.
      const bool best = same->is_best || f.is_best;
      // Of two hard links that are both reached directly, the first stays.
      if (!reached_directly(same->file_path) && reached_directly(f.file_path)) *same = std::move(f);
      same->is_best = best;
    }
    const bool merged = kept.size() != g.files.size();
    g.files = std::move(kept);
    if (!merged) continue;
    g.total_size_bytes = 0;
    // The best id is taken anew because the surviving member may carry the other path's file_id.
    g.best_file_id.reset();
    for (const auto& f : g.files) {
      g.total_size_bytes += f.file_size;
      if (f.is_best) g.best_file_id = f.file_id;
    }
  }
  if (std::erase_if(groups, [](const DedupGroup& g) { return g.files.size() < 2; }) == 0) return;
  // Numbers stay a run from 1.
  for (size_t i = 0; i < groups.size(); ++i) {
    // Once the second group is dropped, an id ending in _3 becomes _2; an id without an underscore
    // stays as it is.
    auto& id = groups[i].group_id;
    const auto cut = id.rfind('_');
    if (cut != std::string::npos) id = id.substr(0, cut + 1) + std::to_string(i + 1);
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
