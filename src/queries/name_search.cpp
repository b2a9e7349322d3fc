/*
 * Answers a name query with per-class totals and the newest matching rows. run_name_search builds
 * the LIKE pattern, then gets counts and ranked ids either from the in-memory names or from a scan
 * split into id ranges over several connections. Both routes end in the same second step, which
 * loads the full rows for the chosen ids and puts them back in ranked order. The helpers for
 * counters, limits and id lists are also open to other queries through the header.
 */
#include "queries/name_search.h"

#include <algorithm>
#include <iterator>
#include <chrono>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "base/parallel.h"
#include "base/vocabulary.h"
#include "db/name_index.h"

namespace kolvanet {

// The pointer aims into the caller's `counts`, so it must not outlive that object. It gives no
// access to `all`, which has to be summed separately.
int64_t* class_count(TypeCounts& counts, std::string_view t) {
  const auto cls = parse_file_class(t);
  if (!cls) return nullptr;
  switch (*cls) {
    case FileClass::Image: return &counts.image;
    case FileClass::Document: return &counts.document;
    case FileClass::Video: return &counts.video;
    case FileClass::Audio: return &counts.audio;
    case FileClass::Software: return &counts.software;
    case FileClass::Other: return &counts.other;
  }
  return nullptr;
}

std::string json_id_list(const std::vector<int64_t>& ids) {
  std::string list = "[";
  for (int64_t id : ids) {
    // The size test tells whether an id has already been written after the bracket: ids 4 and 7
    // give [4,7], and an empty vector gives [].
    if (list.size() > 1) list += ',';
    list += std::to_string(id);
  }
  list += ']';
  return list;
}

// A plain cast of a huge unsigned value could turn negative, and SQLite reads a negative LIMIT as
// no limit.
int64_t clamp_limit(uint64_t limit) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(limit > kMax ? kMax : limit);
}

std::string name_like_pattern(std::string_view query) { return "%" + escape_like(query) + "%"; }

namespace {

// The statements read `files` split into id ranges, one per free reading connection; each match of
// a range is counted by class and, when of the asked type, kept with its time; the answered rows
// are then read by id.
constexpr const char* kRangeMatches =
    "SELECT id, file_type, modified_at FROM files WHERE id >= ?2 AND id < ?3 AND "
    "(file_name LIKE ?1 ESCAPE '\\' OR file_path LIKE ?1 ESCAPE '\\')";
constexpr const char* kRowsById =
    "SELECT id, file_name, file_path, file_size, file_type, source, modified_at FROM files WHERE id IN "
    "(SELECT value FROM json_each(?1))";

// Leaves `all` alone, because run_name_search sums the six classes once the parts are merged.
void add_counts(TypeCounts& into, const TypeCounts& k) {
  into.image += k.image;
  into.document += k.document;
  into.video += k.video;
  into.audio += k.audio;
  into.software += k.software;
  into.other += k.other;
}

// Asks for at most kScanParts - 1 guards, since the caller's own connection takes one part. The
// first refusal ends the loop, so a scan runs with whatever is free, down to a single part.
std::vector<ReadGuard> take_helpers(const ExtraReaders& extra) {
  std::vector<ReadGuard> helpers;
  if (extra)
    while (helpers.size() + 1 < kScanParts) {
      auto g = extra();
      if (!g) break;
      helpers.push_back(std::move(*g));
    }
  return helpers;
}

// Ranks matches by scanning. Counts cover every known class whatever `type` says, while ids are
// kept just for the asked type. `limit` must not be negative, which clamp_limit ensures.
std::vector<int64_t> by_statements(Connection& c, const std::string& pattern, const std::optional<std::string>& type,
                                   int64_t limit, const ExtraReaders& extra, TypeCounts& counts) {
  struct Hit {
    std::optional<std::string> modified;
    int64_t id;
  };
  struct Found {
    TypeCounts counts;
    std::vector<Hit> hits;
  };
  std::vector<ReadGuard> helpers = take_helpers(extra);
  std::vector<Connection*> conns{&c};
  // These pointers reach into the guards held by `helpers`, so that vector must stay unchanged and
  // alive until the parallel loop is done.
  for (auto& h : helpers) conns.push_back(&*h);
  const int64_t top = c.query_int64_or(0, "SELECT COALESCE(MAX(id), 0) FROM files") + 1;
  const size_t parts = conns.size();
  // The added 1 makes up for the division rounding down. With a largest id of 99 and 4 parts, top
  // is 100 and step 26, giving ranges from 0, 26, 52 and 78; the last is open-ended, so rows added
  // after the MAX was read still fall in it.
  const int64_t step = top / int64_t(parts) + 1;
  std::vector<Found> found(parts);
  // Part i uses its own connection and writes to found[i] alone, so the workers need no lock.
  parallel_for(parts, unsigned(parts), [&](size_t i, unsigned) {
    Connection& conn = *conns[i];
    auto st = conn.prepare(kRangeMatches);
    st.bind_all(pattern, step * int64_t(i),
                i + 1 == parts ? std::numeric_limits<int64_t>::max() : step * int64_t(i + 1));
    try {
      while (st.step()) {
        const std::string_view t = st.text_view(1);
        // A type outside the six classes adds to no counter, yet its row can still be a hit when
        // no type was asked for.
        if (int64_t* slot = class_count(found[i].counts, t)) ++*slot;
        if (!type || t == *type) found[i].hits.push_back(Hit{st.opt_text(2), st.int64(0)});
      }
    } catch (const DbError&) {
      // a failure while stepping keeps what was read
    }
  });
  std::vector<Hit> hits;
  for (auto& f : found) {
    add_counts(counts, f.counts);
    std::move(f.hits.begin(), f.hits.end(), std::back_inserter(hits));
  }
  auto before = [](const Hit& a, const Hit& b) {
    auto view = [](const std::optional<std::string>& s) {
      return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    return name_order_before(view(a.modified), a.id, view(b.modified), b.id);
  };
  const size_t keep = static_cast<size_t>(std::min<int64_t>(limit, static_cast<int64_t>(hits.size())));
  // Sorting just the first `keep` places is enough, as the remaining hits are dropped.
  std::partial_sort(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(keep), hits.end(), before);
  std::vector<int64_t> ids;
  for (size_t i = 0; i < keep; ++i) ids.push_back(hits[i].id);
  return ids;
}

}  // namespace

NameSearchResult run_name_search(Connection& c, const std::string& query, const std::optional<std::string>& file_type,
                                 uint64_t limit, NamePlan* plan, const ExtraReaders& extra) {
  const std::string pattern = name_like_pattern(query);
  const std::optional<std::string> type =
      file_type && *file_type != "all" ? file_type : std::optional<std::string>{};
  NameSearchResult r;
  // SQLite refuses to evaluate a longer pattern; no row is answered for it.
  if (pattern.size() > size_t(sqlite3_limit(c.raw(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1))) {
    if (plan) *plan = NamePlan::kNone;
    return r;
  }
  const int64_t n = clamp_limit(limit);
  std::vector<int64_t> ids;
  // A NUL ends the pattern as LIKE reads it; such a query is left to the statements.
  std::optional<NameMemoryAnswer> memory;
  if (query.find('\0') == std::string::npos) memory = name_memory_search(c, query, type, n);
  if (memory) {
    if (plan) *plan = NamePlan::kMemory;
    for (const auto& [t, count] : memory->type_counts)
      if (int64_t* slot = class_count(r.counts, t)) *slot += count;
    ids = std::move(memory->ids);
  } else {
    if (plan) *plan = NamePlan::kScan;
    ids = by_statements(c, pattern, type, n, extra, r.counts);
  }
  const TypeCounts& k = r.counts;
  // Summed here for both routes, after the class counters are final.
  r.counts.all = k.image + k.document + k.video + k.audio + k.software + k.other;
  if (ids.empty()) return r;

  const std::string list = json_id_list(ids);
  std::unordered_map<int64_t, NameMatch> rows;
  auto st = c.prepare(kRowsById);
  st.bind_all(list);
  try {
    while (st.step()) {
      // Rows whose name or path is not stored as text are left out, so fewer rows than ids may
      // come back.
      if (sqlite3_column_type(st.raw(), 1) != SQLITE_TEXT || sqlite3_column_type(st.raw(), 2) != SQLITE_TEXT)
        continue;
      rows.emplace(st.int64(0), NameMatch{st.text(1), st.text(2), st.int64(3), st.text(4), st.text(5), st.opt_text(6)});
    }
  } catch (const DbError&) {
    // keep the rows read so far
  }
  r.rows.reserve(rows.size());
  // The IN query promises no order, so walking `ids` restores the ranking. Ids without a loaded
  // row are skipped.
  for (int64_t id : ids)
    if (auto it = rows.find(id); it != rows.end()) r.rows.push_back(std::move(it->second));
  return r;
}

}  // namespace kolvanet
