/*
 * Packs catalogue rows for searching in memory: lower-cased texts are appended to one shared pool,
 * and entries sorted by id reach them by offset. A put folds the row, finds or adds its type and
 * its chain of folders, then inserts or overwrites the entry. Bytes of replaced or removed rows
 * stay in the pool and are counted as garbage, which the caller weighs when deciding to read
 * everything again.
 */
#include "db/name_table.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "base/local_time.h"

namespace kolvanet {

namespace {

// Offsets into the pool are 32-bit.
constexpr size_t kPoolLimit = 0xFFFFFFFFu;

void fold_into(std::string& out, std::string_view s) {
  out.assign(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
}

// "YYYY-MM-DD HH:MM:SS" as its 14 digits: for such texts the number orders as the text does.
std::optional<uint64_t> pack_time(std::string_view t) {
  const int64_t key = time_text_key(t);
  return key < 0 ? std::nullopt : std::optional<uint64_t>(uint64_t(key));
}

// Writes exactly 19 bytes and no terminator, filling digits from the last to the first:
// 20240131093005 puts 5 at position 18, 0 at 17 and so on, giving 2024-01-31 09:30:05.
void unpack_time(uint64_t v, char* out) {
  static const int kDigitAt[] = {18, 17, 15, 14, 12, 11, 9, 8, 6, 5, 3, 2, 1, 0};
  std::memcpy(out, "0000-00-00 00:00:00", 19);
  for (int pos : kDigitAt) {
    out[pos] = char('0' + v % 10);
    v /= 10;
  }
}

size_t dir_hash(uint32_t parent, std::string_view comp) {
  return std::hash<std::string_view>{}(comp) ^ (size_t(parent) * 0x9E3779B97F4A7C15ull);
}

}  // namespace

uint32_t NameTable::child(uint32_t parent, std::string_view comp) {
  // At least half the slots stay free, so a probe ends at an empty one: with 32 folders, 64 slots
  // are fewer than 66 and the table doubles to 128. The size must stay a power of two for the mask
  // to work.
  if (dir_slots_.size() < 2 * (dirs_.size() + 1)) {
    dir_slots_.assign(std::max<size_t>(64, dir_slots_.size() * 2), kNoDir);
    const size_t mask = dir_slots_.size() - 1;
    for (uint32_t i = 0; i < dirs_.size(); ++i) {
      size_t h = dir_hash(dirs_[i].parent, component(dirs_[i])) & mask;
      while (dir_slots_[h] != kNoDir) h = (h + 1) & mask;
      dir_slots_[h] = i;
    }
  }
  const size_t mask = dir_slots_.size() - 1;
  size_t h = dir_hash(parent, comp) & mask;
  for (; dir_slots_[h] != kNoDir; h = (h + 1) & mask) {
    const Dir& d = dirs_[dir_slots_[h]];
    if (d.parent == parent && component(d) == comp) return dir_slots_[h];
  }
  // The parent already has its index, so parents precede their children in dirs_, as match_folders
  // needs.
  dirs_.push_back(Dir{parent, uint32_t(pool_.size()), uint32_t(comp.size())});
  pool_ += comp;
  dir_slots_[h] = uint32_t(dirs_.size() - 1);
  return dir_slots_[h];
}

uint32_t NameTable::dir_id(std::string_view text) {
  uint32_t d = kNoDir;
  size_t start = 0;
  while (true) {
    const size_t slash = text.find('/', start);
    d = child(d, text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return d;
    start = slash + 1;
  }
}

std::optional<uint16_t> NameTable::type_id(std::string_view t) {
  for (size_t i = 0; i < types_.size(); ++i)
    if (types_[i] == t) return uint16_t(i);
  if (types_.size() >= 0xFFFF) return std::nullopt;
  types_.emplace_back(t);
  return uint16_t(types_.size() - 1);
}

bool NameTable::fill(Entry& e, const NameRow& row) {
  thread_local std::string path, name;
  fold_into(path, row.file_path);
  fold_into(name, row.file_name);
  const size_t time_len = row.modified_at ? row.modified_at->size() : 0;
  // An upper bound on what this row can add, tested before anything is appended: every offset then
  // fits 32 bits, and a refused row leaves the pool as it was.
  if (pool_.size() + path.size() + name.size() + time_len + 1 > kPoolLimit) return false;
  const auto type = type_id(row.file_type);
  if (!type) return false;
  e = Entry{};
  e.id = row.id;
  e.type = *type;
  const size_t slash = path.rfind('/');
  // A path without a slash, or with a last component too long for the 16-bit last_len, is stored
  // whole as folder components, so the folder's answer covers all of it.
  if (slash == std::string::npos || path.size() - slash - 1 > 0xFFFF) {
    e.name_off = uint32_t(pool_.size());
    pool_ += name;
    e.dir = dir_id(path);
    e.flags |= kWholePath;
  } else {
    const std::string_view last = std::string_view(path).substr(slash + 1);
    // When the last component ends with the name, the name's bytes serve both: for "01 song.mp3"
    // named "song.mp3" the pool gets "01 " and then the name, with last_len 3. Otherwise the whole
    // component goes in, followed by the name.
    const bool ends = last.ends_with(name);
    const std::string_view before = ends ? last.substr(0, last.size() - name.size()) : last;
    pool_ += before;
    e.last_len = uint16_t(before.size());
    e.name_off = uint32_t(pool_.size());
    pool_ += name;
    if (ends) e.flags |= kNameEndsLast;
    e.dir = dir_id(std::string_view(path).substr(0, slash));
  }
  if (name.size() > 0xFFFF) e.flags |= kLongName;
  else e.name_len = uint16_t(name.size());
  if (row.modified_at) {
    e.flags |= kHasTime;
    if (auto p = pack_time(*row.modified_at)) {
      e.time = *p;
      e.flags |= kPackedTime;
    } else {
      // Length in the upper 32 bits, pool offset in the lower, as time_of and forget read them.
      e.time = (uint64_t(time_len) << 32) | pool_.size();
      pool_ += *row.modified_at;
    }
  }
  return true;
}

void NameTable::forget(const Entry& e) {
  // Folder components are not counted, since other rows may share them.
  garbage_ += e.last_len + name(e).size();
  if ((e.flags & kHasTime) && !(e.flags & kPackedTime)) garbage_ += size_t(e.time >> 32);
  if (e.flags & kLongName) long_names_.erase(e.id);
}

bool NameTable::put(const NameRow& row) {
  Entry e;
  if (!fill(e, row)) return false;
  // A load and the rows new since the last read come in order of id: at the end.
  auto it = entries_.empty() || entries_.back().id < row.id
                ? entries_.end()
                : std::lower_bound(entries_.begin(), entries_.end(), row.id,
                                   [](const Entry& x, int64_t id) { return x.id < id; });
  if (it != entries_.end() && it->id == row.id) {
    // The bytes of a dead entry were already counted when remove marked it.
    if (it->flags & kDead) --dead_;
    else forget(*it);
    *it = e;
  } else {
    entries_.insert(it, e);
  }
  // Must follow forget, which erases the length held for the same id.
  if (e.flags & kLongName) long_names_[row.id] = uint32_t(row.file_name.size());
  return true;
}

void NameTable::remove(int64_t id) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id, [](const Entry& x, int64_t v) { return x.id < v; });
  if (it == entries_.end() || it->id != id || (it->flags & kDead)) return;
  forget(*it);
  it->flags |= kDead;
  ++dead_;
}

void NameTable::compact() {
  // Erasing moves many entries, so it waits for enough dead ones: of 10000 entries, 2500 dead are
  // left and 2501 are dropped.
  if (dead_ <= 1024 || dead_ <= entries_.size() / 4) return;
  std::erase_if(entries_, [](const Entry& e) { return (e.flags & kDead) != 0; });
  dead_ = 0;
}

void NameTable::shrink_to_fit() {
  entries_.shrink_to_fit();
  pool_.shrink_to_fit();
  dirs_.shrink_to_fit();
}

std::string_view NameTable::time_of(const Entry& e, char* buf) const {
  if (e.flags & kPackedTime) {
    unpack_time(e.time, buf);
    return {buf, 19};
  }
  return {pool_.data() + (e.time & 0xFFFFFFFFu), size_t(e.time >> 32)};
}

bool NameTable::before(const Entry& a, const Entry& b) const {
  const bool ta = a.flags & kHasTime, tb = b.flags & kHasTime;
  if (ta != tb) return ta;
  if (ta) {
    if ((a.flags & b.flags & kPackedTime) != 0) {
      if (a.time != b.time) return a.time > b.time;
    } else {
      // If either time is kept as text, both are compared as text, a packed one being written out
      // first.
      char ba[19], bb[19];
      const int cmp = time_of(a, ba).compare(time_of(b, bb));
      if (cmp != 0) return cmp > 0;
    }
  }
  return a.id > b.id;
}

size_t NameTable::bytes() const {
  size_t n = entries_.capacity() * sizeof(Entry) + pool_.capacity();
  n += dirs_.capacity() * sizeof(Dir) + dir_slots_.capacity() * sizeof(uint32_t);
  n += long_names_.size() * (sizeof(int64_t) + sizeof(uint32_t) + 2 * sizeof(void*));
  return n;
}

}  // namespace kolvanet
