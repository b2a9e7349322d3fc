#include "db/name_index.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/background.h"
#include "base/local_time.h"
#include "base/parallel.h"
#include "db/database.h"

namespace kolvanet {

// The largest id `files` ever handed out (AUTOINCREMENT never reuses one), so an insert that did
// not reach the calls shows even after rows were deleted.
#define SEQ "COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'files'), 0)"

void create_name_index(Connection& c) {
  c.exec(
      "DROP TABLE IF EXISTS file_name_index;"
      "CREATE TABLE IF NOT EXISTS file_name_index_state (key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
      "DELETE FROM file_name_index_state WHERE key = 'rows';");
  // A new (empty) catalogue starts in step; an existing one is recorded by name_index_sync.
  c.exec(
      "INSERT OR IGNORE INTO file_name_index_state (key, value) SELECT 'max_id', " SEQ
      " WHERE NOT EXISTS (SELECT 1 FROM files);"
      "INSERT OR IGNORE INTO file_name_index_state (key, value) VALUES ('version', 0);");
}

namespace {

std::string fold_ascii(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// One committed change: a row as it now is, or its removal.
struct Op {
  int64_t id = 0;
  bool remove = false;
  bool clear = false;  // every row is gone
  int64_t changes = 0;  // how far the catalogue's change counter moved with this one
  std::string name, path, type;  // name and path folded
  std::optional<std::string> modified;
};

constexpr uint8_t kDead = 1, kHasTime = 2, kPackedTime = 4, kWholePath = 8, kNameEndsLast = 16;

// A row's path is its folder (`dir`) and its last component. The last component lies in the pool
// just before the name: `last_len` bytes, followed by the name when kNameEndsLast (the usual
// ".../name" has last_len 0), so a path whose last component is not its name costs no folder of its
// own. A path without "/" is held whole as a folder (kWholePath).
struct Entry {
  int64_t id;
  uint64_t time;      // packed digits of a canonical time, or (length << 32 | offset) into the pool
  uint32_t name_off;  // into the pool
  uint32_t dir;       // folder, or the whole path when kWholePath
  uint16_t name_len;
  uint16_t last_len;
  uint8_t type;
  uint8_t flags;
};

// "YYYY-MM-DD HH:MM:SS" as its 14 digits: for such texts the number orders as the text does.
std::optional<uint64_t> pack_time(std::string_view t) {
  const int64_t key = time_text_key(t);
  return key < 0 ? std::nullopt : std::optional<uint64_t>(uint64_t(key));
}

void unpack_time(uint64_t v, char* out) {
  static const int kDigitAt[] = {18, 17, 15, 14, 12, 11, 9, 8, 6, 5, 3, 2, 1, 0};
  std::memcpy(out, "0000-00-00 00:00:00", 19);
  for (int pos : kDigitAt) {
    out[pos] = char('0' + v % 10);
    v /= 10;
  }
}

class Memory {
 public:
  // Data, read under a shared lock by searches, changed under the unique lock.
  std::shared_mutex data_mutex;
  bool ready = false;
  int64_t version = 0, max_id = 0;
  std::vector<Entry> entries;  // by id
  std::string pool;
  // Folders as a tree: each is its parent and its last component (folded, in the pool), so a path
  // costs only what it adds to its parent. A parent always comes before its children.
  struct Dir {
    uint32_t parent;  // kNoDir for a first component
    uint32_t off;
    uint32_t len;
  };
  static constexpr uint32_t kNoDir = 0xFFFFFFFF;
  std::vector<Dir> dirs;
  std::vector<uint32_t> dir_slots;  // open addressing over (parent, component)
  std::vector<std::string> types;
  size_t dead = 0;

  // Committed changes not applied yet (the commit hook only queues them).
  std::mutex incoming_mutex;
  std::vector<Op> incoming;
  bool loading = false;
  bool behind = false;

  std::string_view component(const Dir& d) const { return {pool.data() + d.off, d.len}; }

  static size_t dir_hash(uint32_t parent, std::string_view comp) {
    return std::hash<std::string_view>{}(comp) ^ (size_t(parent) * 0x9E3779B97F4A7C15ull);
  }

  uint32_t child(uint32_t parent, std::string_view comp) {
    if (dir_slots.size() < 2 * (dirs.size() + 1)) {
      dir_slots.assign(std::max<size_t>(64, dir_slots.size() * 2), kNoDir);
      const size_t mask = dir_slots.size() - 1;
      for (uint32_t i = 0; i < dirs.size(); ++i) {
        size_t h = dir_hash(dirs[i].parent, component(dirs[i])) & mask;
        while (dir_slots[h] != kNoDir) h = (h + 1) & mask;
        dir_slots[h] = i;
      }
    }
    const size_t mask = dir_slots.size() - 1;
    size_t h = dir_hash(parent, comp) & mask;
    for (; dir_slots[h] != kNoDir; h = (h + 1) & mask) {
      const Dir& d = dirs[dir_slots[h]];
      if (d.parent == parent && component(d) == comp) return dir_slots[h];
    }
    dirs.push_back(Dir{parent, uint32_t(pool.size()), uint32_t(comp.size())});
    pool += comp;
    dir_slots[h] = uint32_t(dirs.size() - 1);
    return dir_slots[h];
  }

  // The folder of a text split at its "/" (which it holds again when joined).
  uint32_t dir_id(std::string_view text) {
    uint32_t d = kNoDir;
    size_t start = 0;
    while (true) {
      const size_t slash = text.find('/', start);
      d = child(d, text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) return d;
      start = slash + 1;
    }
  }

  std::optional<uint8_t> type_id(const std::string& t) {
    for (size_t i = 0; i < types.size(); ++i)
      if (types[i] == t) return uint8_t(i);
    if (types.size() >= 255) return std::nullopt;
    types.push_back(t);
    return uint8_t(types.size() - 1);
  }

  // False when the row cannot be held (then the memory stops answering until it is read again).
  bool fill(Entry& e, const Op& op) {
    auto t = type_id(op.type);
    if (!t || op.name.size() > 0xFFFF || pool.size() + op.name.size() + op.path.size() + 32 > 0xFFFFFFFFu) return false;
    e.id = op.id;
    e.type = *t;
    e.flags = 0;
    e.last_len = 0;
    const std::string_view path(op.path), name(op.name);
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || path.size() - slash - 1 > 0xFFFF) {
      e.name_off = uint32_t(pool.size());
      pool += name;
      e.dir = dir_id(path);
      e.flags |= kWholePath;
    } else {
      const std::string_view last = path.substr(slash + 1);
      const bool ends = last.size() >= name.size() && last.substr(last.size() - name.size()) == name;
      const std::string_view before = ends ? last.substr(0, last.size() - name.size()) : last;
      pool += before;
      e.last_len = uint16_t(before.size());
      e.name_off = uint32_t(pool.size());
      pool += name;
      if (ends) e.flags |= kNameEndsLast;
      e.dir = dir_id(path.substr(0, slash));
    }
    e.name_len = uint16_t(name.size());
    e.time = 0;
    if (op.modified) {
      e.flags |= kHasTime;
      if (auto p = pack_time(*op.modified)) {
        e.time = *p;
        e.flags |= kPackedTime;
      } else {
        e.time = (uint64_t(op.modified->size()) << 32) | pool.size();
        pool += *op.modified;
      }
    }
    return true;
  }

  void apply(const Op& op) {
    if (op.id > max_id) max_id = op.id;
    version += op.changes;
    if (op.clear) {
      entries.clear();
      pool.clear();
      dirs.clear();
      dir_slots.clear();
      dead = 0;
      return;
    }
    auto it = std::lower_bound(entries.begin(), entries.end(), op.id,
                               [](const Entry& e, int64_t id) { return e.id < id; });
    const bool found = it != entries.end() && it->id == op.id;
    if (op.remove) {
      if (found && !(it->flags & kDead)) {
        it->flags |= kDead;
        ++dead;
      }
      return;
    }
    Entry e{};
    if (!fill(e, op)) {
      ready = false;
      return;
    }
    if (found) {
      if (it->flags & kDead) --dead;
      *it = e;
    } else {
      entries.insert(it, e);
    }
  }

  void drain() {
    std::vector<Op> ops;
    {
      std::lock_guard lock(incoming_mutex);
      if (loading) return;  // the load applies them to what it read
      ops.swap(incoming);
    }
    for (const Op& op : ops) apply(op);
    if (dead > entries.size() / 4 && dead > 1024) {
      std::erase_if(entries, [](const Entry& e) { return (e.flags & kDead) != 0; });
      dead = 0;
    }
  }

  std::string_view time_of(const Entry& e, char* buf) const {
    if (e.flags & kPackedTime) {
      unpack_time(e.time, buf);
      return {buf, 19};
    }
    return {pool.data() + (e.time & 0xFFFFFFFFu), size_t(e.time >> 32)};
  }

  // Whether a ranks before b: newer first, no time last, then larger id first.
  bool before(const Entry& a, const Entry& b) const {
    const bool ta = a.flags & kHasTime, tb = b.flags & kHasTime;
    if (ta != tb) return ta;
    if (ta) {
      if ((a.flags & b.flags & kPackedTime) != 0) {
        if (a.time != b.time) return a.time > b.time;
      } else {
        char ba[19], bb[19];
        const int cmp = time_of(a, ba).compare(time_of(b, bb));
        if (cmp != 0) return cmp > 0;
      }
    }
    return a.id > b.id;
  }

  size_t bytes() const {
    size_t n = entries.capacity() * sizeof(Entry) + pool.capacity();
    n += dirs.capacity() * sizeof(Dir) + dir_slots.capacity() * sizeof(uint32_t);
    return n;
  }
};

struct Pending {
  std::shared_ptr<Memory> memory;
  std::vector<Op> ops;
  int64_t changes = 0, max_id = 0;  // not yet written to the catalogue's counter
  int64_t counted = 0;              // written, reaching the memory with the commit
  bool counter_due = false;         // the transaction writes the counter before it commits
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Memory>> by_file;
  std::unordered_map<uint64_t, Pending> pending;  // by connection serial
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every thread that commits
  return *r;
}

std::string file_of(Connection& c) {
  const char* f = sqlite3_db_filename(c.raw(), "main");
  return f ? f : "";
}

std::shared_ptr<Memory> memory_of(Connection& c, bool create) {
  const std::string file = file_of(c);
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

int on_commit(void* arg) {
  const auto serial = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg));
  Pending p;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.pending.find(serial);
    if (it == r.pending.end()) return 0;
    p = std::move(it->second);
    r.pending.erase(it);
  }
  if (!p.memory || p.ops.empty()) return 0;
  p.ops.back().changes += p.counted;  // the memory's counter moves as the catalogue's did
  bool drain = false;
  {
    std::lock_guard lock(p.memory->incoming_mutex);
    auto& in = p.memory->incoming;
    if (in.empty()) in = std::move(p.ops);
    else std::move(p.ops.begin(), p.ops.end(), std::back_inserter(in));
    drain = in.size() > 4096 && !p.memory->loading;
  }
  // Applied now and then so that a long scan without searches does not pile them up; never waits
  // for a running search.
  if (drain) {
    std::unique_lock lock(p.memory->data_mutex, std::try_to_lock);
    if (lock.owns_lock()) p.memory->drain();
  }
  return 0;
}

void on_rollback(void* arg) {
  const auto serial = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg));
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.pending.erase(serial);
}

// Writes the changes of the current transaction of `c` counted so far into the catalogue's counter.
void count_changes(Connection& c) {
  int64_t changes = 0, max_id = 0;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.pending.find(c.serial());
    if (it == r.pending.end() || it->second.changes == 0) return;
    changes = it->second.changes;
    max_id = it->second.max_id;
    it->second.changes = 0;
    it->second.counted += changes;
  }
  c.execute(
      "INSERT INTO file_name_index_state (key, value) VALUES ('version', ?1), ('max_id', ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = CASE key WHEN 'version' THEN value + excluded.value "
      "ELSE MAX(value, excluded.value) END",
      changes, max_id);
}

// The pending changes of the current transaction of `c` (call under the registry's mutex).
Pending& pending_of(Registry& r, Connection& c) {
  auto [it, added] = r.pending.try_emplace(c.serial());
  if (added) {
    void* arg = reinterpret_cast<void*>(static_cast<uintptr_t>(c.serial()));
    sqlite3_commit_hook(c.raw(), on_commit, arg);
    sqlite3_rollback_hook(c.raw(), on_rollback, arg);
  }
  return it->second;
}

void add_op(Pending& p, const std::shared_ptr<Memory>& m, Op op) {
  if (!m) return;
  if (p.memory != m) {
    p.memory = m;
    p.ops.clear();
  }
  p.ops.push_back(std::move(op));
}

// Queues a change for the memory at the commit of the current transaction of `c` (or of the
// statement that follows, outside a transaction), without counting it.
void queue_for_commit(Connection& c, const std::shared_ptr<Memory>& m, Op op) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  add_op(pending_of(r, c), m, std::move(op));
}

// Records one change of row `id` (and `op` for a loaded memory) for the commit of the current
// transaction of `c`. Inside a Transaction the catalogue's counter is written once, just before
// it commits; outside one, at once (its statement commits the change).
void note_change(Connection& c, int64_t id, Op op) {
  auto m = memory_of(c, false);
  const bool in_tx = c.in_transaction();
  bool due = false;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    Pending& p = pending_of(r, c);
    add_op(p, m, std::move(op));
    ++p.changes;
    p.max_id = std::max(p.max_id, id);
    due = in_tx && !p.counter_due;
    if (due) p.counter_due = true;
  }
  if (!in_tx) count_changes(c);
  else if (due) c.before_commit([&c] { count_changes(c); });
}

Op row_op(const NameRow& row) {
  Op op;
  op.id = row.id;
  op.name = fold_ascii(row.file_name);
  op.path = fold_ascii(row.file_path);
  op.type = std::string(row.file_type);
  if (row.modified_at) op.modified = std::string(*row.modified_at);
  return op;
}

}  // namespace

void name_index_upsert(Connection& c, const NameRow& row) { note_change(c, row.id, row_op(row)); }

void name_index_remove(Connection& c, int64_t id) {
  Op op;
  op.id = id;
  op.remove = true;
  note_change(c, id, std::move(op));
}

void name_index_rebuild(Connection& c) {
  // One more change: a memory learns that every row is gone (the one change it can follow here), or
  // else finds itself behind and is read again.
  if (auto m = memory_of(c, false); m && !c.query_int64_or(1, "SELECT EXISTS (SELECT 1 FROM files)")) {
    Op op;
    op.clear = true;
    op.changes = 1;
    queue_for_commit(c, m, std::move(op));
  }
  c.exec(
      "INSERT OR REPLACE INTO file_name_index_state (key, value) VALUES ('max_id', " SEQ "), "
      "('version', COALESCE((SELECT value FROM file_name_index_state WHERE key = 'version'), 0) + 1);");
}

bool name_index_sync(Database& db) {
  {
    auto w = db.write_lock();
    if (!name_index_in_step(*w)) name_index_rebuild(*w);
  }
  name_memory_load(db);
  auto c = db.conn();
  auto m = memory_of(*c, false);
  if (!m) return false;
  std::shared_lock lock(m->data_mutex);
  return m->ready;
}

bool name_index_in_step(Connection& c) {
  auto st = c.prepare("SELECT " SEQ ", (SELECT value FROM file_name_index_state WHERE key = 'max_id')");
  return st.step() && !st.is_null(1) && st.int64(0) == st.int64(1);
}

void name_memory_load(Database& db) {
  auto r = db.pooled_conn();
  auto m = memory_of(*r, true);
  {
    std::lock_guard lock(m->incoming_mutex);
    if (m->loading) return;
    m->loading = true;
  }
  auto fresh = std::make_unique<Memory>();
  bool ok = false;
  try {
    // One snapshot for the marker and the rows.
    r->exec("BEGIN");
    struct End {
      Connection& c;
      ~End() {
        if (c.in_transaction()) sqlite3_exec(c.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
      }
    } end{*r};
    {
      // No writer of this process is inside a transaction now: every change queued so far is in
      // the snapshot, and every later one arrives in `incoming`.
      auto w = db.write_lock();
      auto st = r->prepare("SELECT (SELECT value FROM file_name_index_state WHERE key = 'version'), " SEQ);
      if (st.step()) {
        fresh->version = st.is_null(0) ? 0 : st.int64(0);
        fresh->max_id = st.int64(1);
      }
      std::lock_guard lock(m->incoming_mutex);
      m->incoming.clear();
    }
    auto st = r->prepare_once("SELECT id, file_name, file_path, file_type, modified_at FROM files ORDER BY id");
    Op op;
    ok = true;
    while (st.step()) {
      op.id = st.int64(0);
      op.name = fold_ascii(st.text_view(1));
      op.path = fold_ascii(st.text_view(2));
      op.type = st.text(3);
      op.modified = st.opt_text(4);
      Entry e{};
      if (!fresh->fill(e, op)) {
        ok = false;
        break;
      }
      fresh->entries.push_back(e);
    }
  } catch (const DbError&) {
    ok = false;
  }
  std::unique_lock lock(m->data_mutex);
  std::lock_guard in(m->incoming_mutex);
  m->loading = false;
  if (!ok) return;
  m->ready = true;
  m->behind = false;
  m->version = fresh->version;
  m->max_id = fresh->max_id;
  // Copied to their exact sizes (what a load grew by doubling would otherwise keep).
  m->entries = std::vector<Entry>(fresh->entries.begin(), fresh->entries.end());
  m->pool = std::string(fresh->pool.data(), fresh->pool.size());
  m->dirs = std::vector<Memory::Dir>(fresh->dirs.begin(), fresh->dirs.end());
  m->dir_slots = std::move(fresh->dir_slots);
  m->types = std::move(fresh->types);
  m->dead = 0;
}

void name_memory_catch_up(Database& db) {
  std::shared_ptr<Memory> m;
  {
    auto c = db.conn();
    m = memory_of(*c, false);
  }
  if (!m) return;
  {
    std::lock_guard lock(m->incoming_mutex);
    if (!m->behind || m->loading) return;
    m->behind = false;
  }
  Database* dbp = &db;
  start_background("search", "name memory", [dbp] { name_memory_load(*dbp); });
}

size_t name_memory_bytes(Connection& c) {
  auto m = memory_of(c, false);
  if (!m) return 0;
  std::shared_lock lock(m->data_mutex);
  return m->ready ? m->bytes() : 0;
}

bool name_order_before(const std::optional<std::string_view>& a_time, int64_t a_id,
                       const std::optional<std::string_view>& b_time, int64_t b_id) {
  if (a_time.has_value() != b_time.has_value()) return a_time.has_value();
  if (a_time && *a_time != *b_time) return *a_time > *b_time;
  return a_id > b_id;
}

namespace {

// Whether `hay` contains the folded `needle` (hay is folded too).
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

}  // namespace

std::optional<NameMemoryAnswer> name_memory_search(Connection& c, std::string_view needle_text,
                                                   const std::optional<std::string>& file_type, int64_t limit) {
  auto m = memory_of(c, false);
  if (!m) return std::nullopt;
  {
    std::unique_lock lock(m->data_mutex);
    if (!m->ready) return std::nullopt;
    m->drain();
    if (!m->ready) return std::nullopt;
    // The catalogue as this connection sees it: a change the memory has not seen means it is behind.
    auto st = c.prepare("SELECT (SELECT value FROM file_name_index_state WHERE key = 'version'), " SEQ);
    std::lock_guard in(m->incoming_mutex);
    if (m->loading) return std::nullopt;
    const bool behind = !st.step() || (!st.is_null(0) && st.int64(0) > m->version) || st.int64(1) > m->max_id;
    m->behind = behind;
    if (behind) return std::nullopt;
  }
  std::shared_lock lock(m->data_mutex);
  const Memory& mem = *m;
  const std::string needle = fold_ascii(needle_text);
  const bool across = needle.find('/') != std::string::npos;
  const unsigned threads = std::min(4u, available_cpus());
  std::optional<uint8_t> want;
  bool none_wanted = false;
  if (file_type) {
    auto it = std::find(mem.types.begin(), mem.types.end(), *file_type);
    if (it == mem.types.end()) none_wanted = true;
    else want = uint8_t(it - mem.types.begin());
  }
  // Which folders (or whole paths) hold the needle: a needle without "/" lies in a folder's parent or
  // in its last component (parents come first); one with "/" is looked for in the joined texts.
  std::vector<uint8_t> dir_hit(mem.dirs.size());
  std::vector<std::string> dir_texts;
  if (across) {
    dir_texts.resize(mem.dirs.size());
    for (size_t i = 0; i < mem.dirs.size(); ++i) {
      const auto& d = mem.dirs[i];
      dir_texts[i] = d.parent == Memory::kNoDir ? std::string(mem.component(d))
                                                : dir_texts[d.parent] + "/" + std::string(mem.component(d));
      dir_hit[i] = contains(dir_texts[i], needle);
    }
  } else {
    // Each folder's own component on the pool (a catalogue whose paths do not end in the file's name
    // holds a folder per file), then a parent's hit passed down in one cheap pass.
    constexpr size_t kDirChunk = 16384;
    parallel_for((mem.dirs.size() + kDirChunk - 1) / kDirChunk, threads, [&](size_t k, unsigned) {
      const size_t end = std::min(mem.dirs.size(), (k + 1) * kDirChunk);
      for (size_t i = k * kDirChunk; i < end; ++i) dir_hit[i] = contains(mem.component(mem.dirs[i]), needle);
    });
    for (size_t i = 0; i < mem.dirs.size(); ++i) {
      const uint32_t parent = mem.dirs[i].parent;
      if (parent != Memory::kNoDir) dir_hit[i] |= dir_hit[parent];
    }
  }
  struct Part {
    std::array<int64_t, 256> counts{};
    std::vector<uint32_t> top;  // a heap whose front ranks last
  };
  const size_t keep = size_t(std::max<int64_t>(0, limit));
  constexpr size_t kChunk = 16384;  // small enough that a thread held up by the machine strands little
  const size_t chunks = (mem.entries.size() + kChunk - 1) / kChunk;
  std::vector<Part> parts(chunks);
  auto worse = [&](uint32_t a, uint32_t b) { return mem.before(mem.entries[a], mem.entries[b]); };
  parallel_for(chunks, threads, [&](size_t k, unsigned) {
    Part& part = parts[k];
    std::string joined;
    const size_t end = std::min(mem.entries.size(), (k + 1) * kChunk);
    for (size_t i = k * kChunk; i < end; ++i) {
      const Entry& e = mem.entries[i];
      if (e.flags & kDead) continue;
      const char* at = mem.pool.data() + e.name_off;
      const std::string_view name(at, e.name_len);
      const bool name_ends_last = e.flags & kNameEndsLast;
      const std::string_view last(at - e.last_len, e.last_len + (name_ends_last ? e.name_len : 0));
      bool hit = dir_hit[e.dir] || contains(last, needle) || (!name_ends_last && contains(name, needle));
      if (!hit && across && !(e.flags & kWholePath)) {
        joined.assign(dir_texts[e.dir]).append("/").append(last);
        hit = contains(joined, needle);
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
  std::array<int64_t, 256> counts{};
  std::vector<uint32_t> top;
  for (auto& p : parts) {
    for (size_t t = 0; t < 256; ++t) counts[t] += p.counts[t];
    top.insert(top.end(), p.top.begin(), p.top.end());
  }
  for (size_t t = 0; t < mem.types.size(); ++t)
    if (counts[t] > 0) a.type_counts.emplace_back(mem.types[t], counts[t]);
  const size_t n = std::min(keep, top.size());
  std::partial_sort(top.begin(), top.begin() + ptrdiff_t(n), top.end(), worse);
  a.ids.reserve(n);
  for (size_t i = 0; i < n; ++i) a.ids.push_back(mem.entries[top[i]].id);
  return a;
}

}  // namespace kolvanet
