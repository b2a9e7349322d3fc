#include "commands/name_search.h"

#include <algorithm>
#include <iterator>
#include <chrono>
#include <limits>
#include <mutex>

#include "base/parallel.h"
#include "base/vocabulary.h"
#include "db/name_index.h"

namespace kolvanet {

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

int64_t clamp_limit(uint64_t limit) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(limit > kMax ? kMax : limit);
}

namespace {

// Both plans read each matching row once: the class of every match is counted, and the ids of the
// newest matches of the asked class are kept; the answered rows are then read by id. The LIKE of
// the search decides every row.
//
// Scan plan: the covering index idx_files_name_search (modified_at, file_type, file_name,
// file_path) instead of the table, whose rows may carry 2 KB embeddings, split into parts by
// modified_at that run on several reading connections at once. Within a part the index yields the
// newest rows first, so the first `limit` matches of each part are its newest.
//
// Index plan: the trigram index proposes the candidates, when it is in step with `files` and
// proposes few of them.
constexpr const char* kIndexCandidates =
    "SELECT COUNT(*) FROM (SELECT rowid FROM file_name_index WHERE file_name_index MATCH ?1 LIMIT ?2)";
constexpr const char* kIndexMatches =
    "SELECT f.id, f.file_type, f.modified_at FROM file_name_index x CROSS JOIN files f ON f.id = x.rowid "
    "WHERE file_name_index MATCH ?2 AND x.rowid >= ?3 AND x.rowid < ?4 AND (f.file_name LIKE ?1 OR f.file_path LIKE ?1)";
constexpr const char* kRowsById =
    "SELECT file_name, file_path, file_size, file_type, source, modified_at FROM files WHERE id IN "
    "(SELECT value FROM json_each(?1)) ORDER BY modified_at DESC";

// Most rows a trigram is counted up to when the rarest trigrams of a long query are chosen.
constexpr int64_t kTrigramProbeCap = 2000;

// The index query of a search when the index is in step with `files` and proposes few candidates.
std::optional<std::string> index_match(Connection& c, const std::string& query) {
  try {
    if (!name_index_in_step(c)) return std::nullopt;
    auto rows_of = [&](const std::string& term) {
      auto probe = c.prepare(kIndexCandidates);
      probe.bind_all(term, kTrigramProbeCap);
      return probe.step() ? probe.int64(0) : kTrigramProbeCap;
    };
    auto match = name_index_match(query, rows_of);
    if (!match) return std::nullopt;
    auto st = c.prepare(kIndexCandidates);
    st.bind_all(*match, kIndexCandidateCap + 1);
    if (st.step() && st.int64(0) <= kIndexCandidateCap) return match;
  } catch (const DbError&) {
    // no index in this catalogue: read the table
  }
  return std::nullopt;
}

// A run of % means what one % means: collapsed, a pasted text of wildcards makes a short pattern.
std::string like_pattern(const std::string& query) {
  std::string pattern = "%";
  for (char ch : query)
    if (ch != '%' || pattern.back() != '%') pattern += ch;
  if (pattern.back() != '%') pattern += '%';
  return pattern;
}

// The characters a name or path needs to match a pattern: all but its %.
int64_t needed_characters(const std::string& pattern) {
  int64_t needed = 0;
  for (unsigned char ch : pattern)
    if (ch != '%' && (ch & 0xC0) != 0x80) ++needed;
  return needed;
}

// Whether a row may match a pattern longer than SQLite's LIKE evaluates (it refuses such patterns):
// only one whose name or path has as many characters as the pattern needs. The index's candidates
// answer when the index is used; else every row is looked at.
bool some_row_long_enough(Connection& c, const std::string& pattern, const std::optional<std::string>& match) {
  const int64_t needed = needed_characters(pattern);
  if (match)
    return c.query_int64("SELECT EXISTS (SELECT 1 FROM file_name_index x CROSS JOIN files f ON f.id = x.rowid "
                         "WHERE file_name_index MATCH ?1 AND (length(f.file_name) >= ?2 OR length(f.file_path) >= ?2))",
                         *match, needed)
               .value_or(1) != 0;
  return c.query_int64("SELECT MAX(MAX(length(file_name)), MAX(length(file_path))) FROM files INDEXED BY "
                       "idx_files_name_search")
             .value_or(0) >= needed;
}

// One part of the scan: modified_at IS NULL, below the first bound, between two bounds, or from
// the last bound on (texts and other values order consistently, so the parts cover every row once).
struct Part {
  enum Kind { kAll, kNull, kBelow, kBetween, kFrom } kind = kAll;
  std::string low, high;
};

struct PartResult {
  TypeCounts counts;
  std::vector<int64_t> ids;  // newest first
};

PartResult scan_part(Connection& c, const Part& part, const std::string& pattern,
                     const std::optional<std::string>& type, int64_t limit) {
  static const char* const kRange[] = {"", "modified_at IS NULL AND ", "modified_at < ?2 AND ",
                                       "modified_at >= ?2 AND modified_at < ?3 AND ", "modified_at >= ?2 AND "};
  auto st = c.prepare(std::string("SELECT id, file_type FROM files INDEXED BY idx_files_name_search WHERE ") +
                      kRange[part.kind] + "(file_name LIKE ?1 OR file_path LIKE ?1) ORDER BY modified_at DESC");
  st.bind(1, pattern);
  if (part.kind == Part::kBelow) st.bind(2, part.high);
  if (part.kind == Part::kBetween) st.bind(2, part.low).bind(3, part.high);
  if (part.kind == Part::kFrom) st.bind(2, part.low);
  PartResult r;
  try {
    while (st.step()) {
      const std::string_view t = st.text_view(1);
      if (int64_t* slot = class_count(r.counts, t)) ++*slot;
      if (static_cast<int64_t>(r.ids.size()) < limit && (!type || t == *type)) r.ids.push_back(st.int64(0));
    }
  } catch (const DbError&) {
    // a failure while stepping keeps what was read
  }
  return r;
}

// Bounds that split the modified_at values of the catalogue into parts of about equal size. Any
// bounds give the same answer; they only balance the work, so they are kept for a while.
std::vector<std::string> part_bounds(Connection& c, size_t parts) {
  struct Cache {
    std::mutex mutex;
    std::vector<std::string> bounds;
    std::chrono::steady_clock::time_point made;
    int64_t rows = -1;
  };
  static Cache cache;
  const int64_t rows = c.query_int64_or(0, "SELECT COUNT(*) FROM files");
  std::lock_guard lock(cache.mutex);
  const auto now = std::chrono::steady_clock::now();
  if (cache.rows >= 0 && now - cache.made < std::chrono::minutes(10) && rows < cache.rows * 5 / 4 + 1000 &&
      rows > cache.rows * 3 / 4 - 1000)
    return cache.bounds;
  std::vector<std::string> bounds;
  if (rows >= 20000 && parts > 1) {
    auto st = c.prepare(
        "SELECT modified_at FROM files INDEXED BY idx_files_name_search WHERE modified_at IS NOT NULL "
        "ORDER BY modified_at");
    const int64_t step = rows / static_cast<int64_t>(parts);
    int64_t i = 0;
    while (st.step()) {
      if (++i % step != 0) continue;
      std::string b = st.text(0);
      if (sqlite3_column_type(st.raw(), 0) == SQLITE_TEXT && (bounds.empty() || b > bounds.back()))
        bounds.push_back(std::move(b));
      if (bounds.size() + 1 == parts) break;
    }
  }
  cache.bounds = bounds;
  cache.made = now;
  cache.rows = rows;
  return bounds;
}

void add_counts(TypeCounts& into, const TypeCounts& k) {
  into.image += k.image;
  into.document += k.document;
  into.video += k.video;
  into.audio += k.audio;
  into.software += k.software;
  into.other += k.other;
}

// Runs job(connection, part) for every part, on the caller's connection and the free helpers.
template <typename Job>
void run_parts(Connection& c, std::vector<ReadGuard>& helpers, size_t parts, Job job) {
  std::vector<Connection*> conns{&c};
  for (auto& h : helpers) conns.push_back(&*h);
  parallel_for(parts, unsigned(conns.size()), [&](size_t i, unsigned worker) { job(*conns[worker], i); });
}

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

std::vector<int64_t> scan(Connection& c, const std::string& pattern, const std::optional<std::string>& type,
                          int64_t limit, const ExtraReaders& extra, TypeCounts& counts) {
  std::vector<ReadGuard> helpers = take_helpers(extra);
  std::vector<Part> parts;
  const std::vector<std::string> bounds = helpers.empty() ? std::vector<std::string>{} : part_bounds(c, kScanParts);
  if (bounds.empty()) {
    parts.push_back(Part{});
  } else {
    // Newest first: the part from the last bound on, …, below the first bound, then no time.
    parts.push_back(Part{Part::kFrom, bounds.back(), {}});
    for (size_t i = bounds.size() - 1; i > 0; --i) parts.push_back(Part{Part::kBetween, bounds[i - 1], bounds[i]});
    parts.push_back(Part{Part::kBelow, {}, bounds.front()});
    parts.push_back(Part{Part::kNull, {}, {}});
  }
  std::vector<PartResult> results(parts.size());
  run_parts(c, helpers, parts.size(),
            [&](Connection& conn, size_t i) { results[i] = scan_part(conn, parts[i], pattern, type, limit); });
  std::vector<int64_t> ids;
  for (const auto& r : results) {
    add_counts(counts, r.counts);
    for (int64_t id : r.ids)
      if (static_cast<int64_t>(ids.size()) < limit) ids.push_back(id);
  }
  return ids;
}

std::vector<int64_t> indexed(Connection& c, const std::string& pattern, const std::string& match,
                             const std::optional<std::string>& type, int64_t limit, const ExtraReaders& extra,
                             TypeCounts& counts) {
  struct Hit {
    std::optional<std::string> modified;
    int64_t id;
  };
  struct Found {
    TypeCounts counts;
    std::vector<Hit> hits;
  };
  // The candidates are split by id range, one range per free connection.
  std::vector<ReadGuard> helpers = take_helpers(extra);
  const int64_t top = c.query_int64_or(0, "SELECT COALESCE(MAX(rowid), 0) FROM file_name_index") + 1;
  const size_t parts = helpers.size() + 1;
  std::vector<Found> found(parts);
  run_parts(c, helpers, parts, [&](Connection& conn, size_t i) {
    auto st = conn.prepare(kIndexMatches);
    st.bind_all(pattern, match, top / static_cast<int64_t>(parts) * static_cast<int64_t>(i),
                i + 1 == parts ? std::numeric_limits<int64_t>::max()
                               : top / static_cast<int64_t>(parts) * static_cast<int64_t>(i + 1));
    try {
      while (st.step()) {
        const std::string_view t = st.text_view(1);
        if (int64_t* slot = class_count(found[i].counts, t)) ++*slot;
        if (!type || t == *type) found[i].hits.push_back(Hit{st.opt_text(2), st.int64(0)});
      }
    } catch (const DbError&) {
    }
  });
  std::vector<Hit> hits;
  for (auto& f : found) {
    add_counts(counts, f.counts);
    std::move(f.hits.begin(), f.hits.end(), std::back_inserter(hits));
  }
  // Newest first, rows without a time last.
  auto newer = [](const Hit& a, const Hit& b) { return a.modified && (!b.modified || *a.modified > *b.modified); };
  const size_t keep = static_cast<size_t>(std::min<int64_t>(limit, static_cast<int64_t>(hits.size())));
  std::partial_sort(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(keep), hits.end(), newer);
  std::vector<int64_t> ids;
  for (size_t i = 0; i < keep; ++i) ids.push_back(hits[i].id);
  return ids;
}

}  // namespace

NameSearchResult run_name_search(Connection& c, const std::string& query, const std::optional<std::string>& file_type,
                                 uint64_t limit, NamePlan* plan, const ExtraReaders& extra) {
  const std::string pattern = like_pattern(query);
  const std::optional<std::string> type =
      file_type && *file_type != "all" ? file_type : std::optional<std::string>{};
  NameSearchResult r;
  const std::optional<std::string> match = index_match(c, query);
  if (pattern.size() > size_t(sqlite3_limit(c.raw(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) &&
      !some_row_long_enough(c, pattern, match)) {
    if (plan) *plan = NamePlan::kNone;
    return r;
  }
  const bool by_index = match.has_value();
  if (plan) *plan = by_index ? NamePlan::kIndex : NamePlan::kScan;

  const int64_t n = clamp_limit(limit);
  std::vector<int64_t> ids =
      by_index ? indexed(c, pattern, *match, type, n, extra, r.counts) : scan(c, pattern, type, n, extra, r.counts);
  const TypeCounts& k = r.counts;
  r.counts.all = k.image + k.document + k.video + k.audio + k.software + k.other;
  if (ids.empty()) return r;

  std::string list = "[";
  for (int64_t id : ids) {
    if (list.size() > 1) list += ',';
    list += std::to_string(id);
  }
  list += ']';
  auto st = c.prepare(kRowsById);
  st.bind_all(list);
  try {
    while (st.step()) {
      if (sqlite3_column_type(st.raw(), 0) != SQLITE_TEXT || sqlite3_column_type(st.raw(), 1) != SQLITE_TEXT)
        continue;
      r.rows.push_back(NameMatch{st.text(0), st.text(1), st.int64(2), st.text(3), st.text(4), st.opt_text(5)});
    }
  } catch (const DbError&) {
    // keep the rows read so far
  }
  return r;
}

}  // namespace kolvanet
