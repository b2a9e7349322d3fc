#pragma once
// The names of the catalogue as the name search holds them in memory: per row its file name and path
// (ASCII letters folded to lower case, as LIKE compares them), its type and its modification time, a
// few tens of bytes per file. Folders are a tree that their files share: each folder is its parent and
// its last component, so a path costs only what it adds to its parent. Not synchronised: the
// registry in name_index.cpp guards it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kolvanet {

// A row of `files` as the catalogue holds it (not folded).
struct NameRow {
  int64_t id = 0;
  std::string_view file_name, file_path, file_type;
  std::optional<std::string_view> modified_at;
};

class NameTable {
 public:
  enum Flag : uint8_t {
    kDead = 1,
    kHasTime = 2,
    kPackedTime = 4,  // `time` holds the digits of a "YYYY-MM-DD HH:MM:SS" text
    kWholePath = 8,   // the path has no "/" or an overlong last component: `dir` is the whole path
    kNameEndsLast = 16,
    kLongName = 32,  // the name is longer than 16 bits count: its length is in long_names_
  };
  // A row's path is its folder (`dir`) and its last component. The last component lies in the pool
  // just before the name: `last_len` bytes, followed by the name when kNameEndsLast (the usual
  // ".../name" has last_len 0), so a path whose last component is not its name costs no folder of its
  // own.
  struct Entry {
    int64_t id;
    uint64_t time;      // packed digits of a canonical time, or (length << 32 | offset) into the pool
    uint32_t name_off;  // into the pool
    uint32_t dir;       // folder, or the whole path when kWholePath
    uint16_t name_len;
    uint16_t last_len;
    uint16_t type;
    uint8_t flags;
  };
  struct Dir {
    uint32_t parent;  // kNoDir for a first component
    uint32_t off;     // the component, folded, in the pool
    uint32_t len;
  };
  static constexpr uint32_t kNoDir = 0xFFFFFFFF;

  // Adds the row or replaces the row of its id. False when it cannot be held (the pool would pass
  // 4 GiB, or a 65,536th distinct type); the table is unchanged then.
  bool put(const NameRow& row);
  // The row of `id` is gone (nothing when there is none).
  void remove(int64_t id);
  // Drops the entries of removed rows once they are many, and gives back what growing left spare.
  void compact();
  void shrink_to_fit();

  const std::vector<Entry>& entries() const { return entries_; }
  const std::vector<Dir>& dirs() const { return dirs_; }
  const std::vector<std::string>& types() const { return types_; }
  std::string_view component(const Dir& d) const { return {pool_.data() + d.off, d.len}; }
  std::string_view name(const Entry& e) const {
    return {pool_.data() + e.name_off, (e.flags & kLongName) ? long_names_.at(e.id) : e.name_len};
  }
  // The path's last component (empty when kWholePath).
  std::string_view last(const Entry& e) const {
    return {pool_.data() + e.name_off - e.last_len, e.last_len + ((e.flags & kNameEndsLast) ? name(e).size() : 0)};
  }
  // Whether a ranks before b in the name search's answer: newer first, no time last, then larger id
  // first.
  bool before(const Entry& a, const Entry& b) const;

  size_t live() const { return entries_.size() - dead_; }
  size_t bytes() const;
  // Pool bytes that replaced or removed rows left behind.
  size_t garbage() const { return garbage_; }

 private:
  uint32_t child(uint32_t parent, std::string_view comp);
  uint32_t dir_id(std::string_view text);
  std::optional<uint16_t> type_id(std::string_view t);
  bool fill(Entry& e, const NameRow& row);
  void forget(const Entry& e);
  std::string_view time_of(const Entry& e, char* buf) const;

  std::vector<Entry> entries_;  // by id
  std::string pool_;
  std::vector<Dir> dirs_;            // a parent always comes before its children
  std::vector<uint32_t> dir_slots_;  // open addressing over (parent, component)
  std::vector<std::string> types_;
  std::unordered_map<int64_t, uint32_t> long_names_;  // id -> name length, for kLongName
  size_t dead_ = 0;
  size_t garbage_ = 0;
};

}  // namespace kolvanet
