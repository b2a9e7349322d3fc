#include "db/name_index.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>

#include "base/background.h"
#include "db/database.h"
#include "db/name_changes.h"

namespace kolvanet {

namespace {

// Changed rows a search reads itself before it answers from memory: a few thousand, or up to a
// quarter of the rows held (reading a changed row costs a few times what the statements spend on one
// row of the whole table). The background reads up to kCatchUpRows the same way, and the whole
// catalogue beyond that.
constexpr size_t kSearchCatchUpRows = 4096;
constexpr size_t kCatchUpRows = size_t(kKeptChanges);
// Pool bytes left behind by changed rows past which the memory is read again whole.
constexpr size_t kGarbageFloor = size_t(8) << 20;

struct Memory {
  // The names, read under a shared lock by searches, changed under the unique lock.
  std::shared_mutex data_mutex;
  std::unique_ptr<NameTable> table;  // none until loaded, or when the catalogue could not be held
  NamePosition at;                   // where the catalogue stood for `table`

  std::mutex job_mutex;
  bool job_running = false;  // a background catch-up or load
  int loads = 0;             // name_memory_load calls running
  bool wanted = false;       // a search found the memory behind
  bool whole = false;        // the next catch-up reads everything again
  bool unholdable = false;   // a load could not hold the catalogue: no background load retries it
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Memory>> by_file;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every thread that searches
  return *r;
}

std::shared_ptr<Memory> memory_of(const std::string& file, bool create) {
  if (file.empty()) return nullptr;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.by_file.find(file);
  if (it != r.by_file.end()) return it->second;
  if (!create) return nullptr;
  auto m = std::make_shared<Memory>();
  r.by_file.emplace(file, m);
  return m;
}

std::shared_ptr<Memory> memory_of(Connection& c, bool create) {
  const char* file = sqlite3_db_filename(c.raw(), "main");
  return memory_of(file ? file : "", create);
}

void want_catch_up(Memory& m, bool whole) {
  std::lock_guard lock(m.job_mutex);
  m.wanted = true;
  m.whole = m.whole || whole;
}

// Applies changes read from `changes.from` when the memory stands between it and where they lead
// (another thread may have applied some or all of them meanwhile), then compares the row count when
// they carry one. Call under the unique lock.
void apply(Memory& m, const NameChanges& changes) {
  if (!m.table || m.at.catalogue != changes.from.catalogue || m.at.changes < changes.from.changes ||
      m.at.ids < changes.from.ids || !name_position_covers(changes.to, m.at))
    return;
  const bool behind = !(m.at == changes.to);
  if (behind) {
    for (const ChangedRow& r : changes.rows) {
      if (!r.present) {
        m.table->remove(r.id);
      } else if (!m.table->put(r.row())) {
        m.table.reset();
        m.unholdable = true;
        return;
      }
    }
  }
  if (changes.row_count >= 0 && int64_t(m.table->live()) != changes.row_count) {
    // Another program inserted at an id it chose, or replaced a row: read everything again.
    m.table.reset();
    want_catch_up(m, true);
    return;
  }
  if (!behind) return;
  m.table->compact();
  m.at = changes.to;
  if (m.table->garbage() > std::max(kGarbageFloor, m.table->bytes() / 2)) want_catch_up(m, true);
}

bool load(Connection& c, Memory& m) {
  auto table = std::make_unique<NameTable>();
  bool held = true;
  NamePosition at;
  try {
    at = read_all_names(c, [&](const NameRow& row) { return held = table->put(row); });
  } catch (const DbError&) {
    return false;
  }
  table->shrink_to_fit();
  std::unique_lock lock(m.data_mutex);
  if (!held) {
    m.table.reset();
    m.unholdable = true;
    return false;
  }
  // A memory that already stands further (a search caught it up meanwhile) is kept.
  if (!m.table || !name_position_covers(m.at, at) || m.at == at) {
    m.table = std::move(table);
    m.at = at;
  }
  m.unholdable = false;
  {
    // What searches asked for while it read (a catch-up, everything again) it has just done.
    std::lock_guard job_lock(m.job_mutex);
    m.wanted = false;
    m.whole = false;
  }
  return true;
}

// Reads what changed since the memory's position, or everything when that cannot be done.
void bring_up_to_date(Connection& c, Memory& m) {
  bool whole = false;
  {
    std::lock_guard lock(m.job_mutex);
    whole = m.whole;
    m.whole = false;
  }
  std::optional<NamePosition> from;
  {
    std::shared_lock lock(m.data_mutex);
    if (m.table && !whole) from = m.at;
    else if (!m.table && m.unholdable) return;
  }
  if (from) {
    std::optional<NameChanges> changes;
    try {
      changes = read_name_changes(c, *from, kCatchUpRows, true);
    } catch (const DbError&) {
    }
    if (changes) {
      std::unique_lock lock(m.data_mutex);
      apply(m, *changes);
      return;
    }
  }
  load(c, m);
}

}  // namespace

void create_name_index(Connection& c) { create_name_changes(c); }

bool name_memory_load(Database& db) {
  auto r = db.pooled_conn();
  auto m = memory_of(*r, true);
  {
    std::lock_guard lock(m->job_mutex);
    ++m->loads;
  }
  struct Done {
    Memory& m;
    ~Done() {
      std::lock_guard lock(m.job_mutex);
      --m.loads;
    }
  } done{*m};
  return load(*r, *m);
}

void name_memory_catch_up(Database& db, bool changed) {
  const std::string file = db.file();
  std::shared_ptr<Memory> m = memory_of(file, false);
  if (!m) return;
  {
    std::lock_guard lock(m->job_mutex);
    m->wanted = m->wanted || changed;
    if (!m->wanted || m->job_running || m->loads > 0) return;
    m->wanted = false;
    m->job_running = true;
  }
  // On a connection of its own, opened read-only, so that it neither outlives nor waits for the
  // handle the search used. A catch-up asked for while it runs (a writer's last commit, a search that
  // found it behind) is done by the same job before it ends: nobody else starts one meanwhile.
  auto job = [m, file] {
    struct Done {
      Memory& m;
      bool ended = false;  // job_running already cleared, in the same hold that found nothing asked
      ~Done() {
        if (ended) return;
        std::lock_guard lock(m.job_mutex);
        m.job_running = false;
      }
    } done{*m};
    std::unique_ptr<Connection> c;
    try {
      c = Connection::open(file, true);
    } catch (const DbError&) {
      return;
    }
    while (true) {
      bring_up_to_date(*c, *m);
      std::lock_guard lock(m->job_mutex);
      if (!m->wanted || m->loads > 0) {
        m->job_running = false;
        done.ended = true;
        return;
      }
      m->wanted = false;
    }
  };
  try {
    start_background("search", "name memory", job);
  } catch (const std::system_error&) {
    std::lock_guard lock(m->job_mutex);  // no thread now: the next search or writer asks again
    m->job_running = false;
    m->wanted = true;
  }
}

size_t name_memory_bytes(Connection& c) {
  auto m = memory_of(c, false);
  if (!m) return 0;
  std::shared_lock lock(m->data_mutex);
  return m->table ? m->table->bytes() : 0;
}

bool name_order_before(const std::optional<std::string_view>& a_time, int64_t a_id,
                       const std::optional<std::string_view>& b_time, int64_t b_id) {
  if (a_time.has_value() != b_time.has_value()) return a_time.has_value();
  if (a_time && *a_time != *b_time) return *a_time > *b_time;
  return a_id > b_id;
}

std::optional<NameMemoryAnswer> name_memory_search(Connection& c, std::string_view needle,
                                                   const std::optional<std::string>& file_type, int64_t limit) {
  auto m = memory_of(c, false);
  if (!m) return std::nullopt;
  NamePosition now;
  try {
    now = read_name_position(c);
  } catch (const DbError&) {
    return std::nullopt;
  }
  NamePosition from;
  size_t most = kSearchCatchUpRows;
  {
    std::shared_lock lock(m->data_mutex);
    if (!m->table) {
      if (!m->unholdable) want_catch_up(*m, true);
      return std::nullopt;
    }
    if (name_position_covers(m->at, now)) return match_names(*m->table, needle, file_type, limit);
    from = m->at;
    most = std::max(most, m->table->live() / 4);
  }
  // Behind: the changes since, read in one snapshot, when they are few.
  std::optional<NameChanges> changes;
  try {
    changes = read_name_changes(c, from, most);
  } catch (const DbError&) {
  }
  if (!changes) {
    want_catch_up(*m, false);
    return std::nullopt;
  }
  {
    std::unique_lock lock(m->data_mutex);
    apply(*m, *changes);
  }
  std::shared_lock lock(m->data_mutex);
  if (!m->table || !name_position_covers(m->at, changes->to)) {
    want_catch_up(*m, false);
    return std::nullopt;
  }
  return match_names(*m->table, needle, file_type, limit);
}

}  // namespace kolvanet
