#include "indexer/path_filter.h"

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data_dir.h"
#include "platform/drive_table.h"
#include "platform/held_file.h"
#include "platform/trash.h"
#include "base/unicode_case.h"

namespace kolvanet {

namespace {

// Excluded at any depth (compared in upper case).
constexpr std::array<std::string_view, 16> kAnyDepth{
    "OUT",   "OBJ",    ".VS",     ".GIT",    "VENV",    "DIST",        ".VENV",       "BUILD",
    ".NEXT", ".NUXT",  "TARGET",  ".CARGO",  ".RUSTUP", ".GRADLE",     "__PYCACHE__", "NODE_MODULES"};
// Excluded only directly below a drive's root (compared in upper case).
constexpr std::array<std::string_view, 5> kTopLevel{"WINDOWS", "PROGRAMDATA", "PROGRAM FILES", "PROGRAM FILES (X86)",
                                                    "SYSTEM VOLUME INFORMATION"};
bool is_named(std::string_view c) { return !c.empty() && c != "." && c != ".."; }

// Walks the named components of a path text ("", "." and ".." are passed over), without allocating.
class Components {
 public:
  explicit Components(std::string_view p) : p_(p) {}
  bool next(std::string_view& out) {
    while (i_ <= p_.size()) {
      size_t j = p_.find('/', i_);
      if (j == std::string_view::npos) j = p_.size();
      std::string_view c = p_.substr(i_, j - i_);
      i_ = j + 1;
      if (is_named(c)) {
        out = c;
        return true;
      }
    }
    return false;
  }

 private:
  std::string_view p_;
  size_t i_ = 0;
};

// A folder of a Trash form, or a file a deletion has set aside for a moment.
bool is_trash_or_aside(std::string_view c) { return is_trash_folder_name(c) || is_set_aside_name(c); }

template <size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view upper) {
  for (auto n : names)
    if (n == upper) return true;
  return false;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Whether an ASCII name equals an upper-case name of the table, ignoring ASCII case.
bool ascii_equals_upper(std::string_view name, std::string_view upper) {
  if (name.size() != upper.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != upper[i]) return false;
  }
  return true;
}

template <size_t N>
bool contains_ascii(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto n : names)
    if (ascii_equals_upper(name, n)) return true;
  return false;
}

// Whether a name holds a character without case (the lead bytes of U+4000–U+9FFF and U+B000–U+CFFF:
// CJK ideographs, Hangul syllables), which stays itself when upper-cased: such a name never
// upper-cases to one of the ASCII names of the tables. Invalid text matches nothing either.
bool has_caseless_character(std::string_view s) {
  for (unsigned char c : s)
    if ((c >= 0xE4 && c <= 0xE9) || c == 0xEB || c == 0xEC) return true;
  return false;
}

// Whether a component names an excluded folder: any-depth names, and at the top also the
// top-level names. Full Unicode upper-casing, without allocating for ASCII names.
bool is_excluded_name(std::string_view c, bool top) {
  if (is_ascii(c)) return contains_ascii(kAnyDepth, c) || (top && contains_ascii(kTopLevel, c));
  if (has_caseless_character(c)) return false;
  std::string upper = to_upper_full(c);
  if (upper.empty()) return false;  // not representable as text: matches nothing
  return contains(kAnyDepth, upper) || (top && contains(kTopLevel, upper));
}

}  // namespace

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  Components p(path.native()), q(prefix.native());
  std::string_view a, b;
  while (q.next(b))
    if (!p.next(a) || a != b) return false;
  return true;
}

bool is_skipped_path(const std::filesystem::path& path, const std::filesystem::path& drive_root,
                     bool system_drive) {
  Components all(path.native());
  if (path_starts_with(path, drive_root)) {  // pass over the root's own components
    Components root(drive_root.native());
    std::string_view skip;
    while (root.next(skip)) all.next(skip);
  }
  bool top = true;
  // The last two components seen: a home's Trash is the folder ".local/share/Trash" of any home.
  std::string_view before_last, last;
  for (std::string_view c; all.next(c); top = false) {
    if (is_trash_or_aside(c) || (top && system_drive && is_system_top_folder(c))) return true;
    if (is_excluded_name(c, top)) return true;
    if (c == "Trash" && last == "share" && before_last == ".local") return true;
    before_last = last, last = c;
  }
  const auto trash = xdg_trash();
  return !trash.empty() && path_starts_with(path, trash);
}

WalkFilter::WalkFilter(std::filesystem::path drive_root, bool system_drive, std::filesystem::path exe_dir,
                       std::filesystem::path data_dir)
    : root_(std::move(drive_root)), system_drive_(system_drive), exe_dir_(std::move(exe_dir)),
      data_dir_(std::move(data_dir)) {}

bool WalkFilter::whole(std::string_view path) const {
  const std::filesystem::path p(path);
  return is_skipped_path(p, root_, system_drive_) || is_app_path(p, exe_dir_, data_dir_);
}

void WalkFilter::enter(std::string_view folder) {
  folder_.assign(folder);
  has_folder_ = true;
  folder_skipped_ = whole(folder_);
  in_root_ = path_starts_with(folder_, root_);
  // The folder's components below the root, as is_skipped_path counts them.
  Components all(folder_);
  std::string_view c;
  if (in_root_) {
    Components root(root_.native());
    while (root.next(c)) all.next(c);
  }
  depth_ = 0;
  last_ = before_last_ = {};
  while (all.next(c)) ++depth_, before_last_ = last_, last_ = c;
  // A path equals one of the prefixes when the folder is that prefix's parent and the name its last
  // component (a path below a prefix has its folder below it too, judged by `whole`).
  const auto trash = xdg_trash();
  const std::filesystem::path* prefixes[] = {&trash, &exe_dir_, &data_dir_};
  for (size_t i = 0; i < 3; ++i) {
    std::vector<std::string_view> parts;
    Components pc(prefixes[i]->native());
    for (std::string_view part; pc.next(part);) parts.push_back(part);
    prefix_last_[i].clear();
    if (parts.empty()) continue;
    Components fc(folder_);
    bool same = true;
    std::string_view f;
    for (size_t k = 0; k + 1 < parts.size() && same; ++k) same = fc.next(f) && f == parts[k];
    if (same && !fc.next(f)) prefix_last_[i].assign(parts.back());
  }
}

bool WalkFilter::skipped(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return whole(path);
  const std::string_view folder = path.substr(0, slash), name = path.substr(slash + 1);
  if (!is_named(name)) return whole(path);
  if (!has_folder_ || folder != folder_) enter(folder);
  if (folder_skipped_) return true;
  if (!in_root_) return whole(path);  // the path may be the root itself
  const bool top = depth_ == 0;
  if (is_trash_or_aside(name) || (top && system_drive_ && is_system_top_folder(name))) return true;
  if (is_excluded_name(name, top)) return true;
  if (name == "Trash" && last_ == "share" && before_last_ == ".local") return true;
  for (const auto& last : prefix_last_)
    if (!last.empty() && name == last) return true;
  return false;
}

bool is_skipped_path(const std::filesystem::path& path) {
  auto drive = drive_of_path(path);
  if (!drive) return is_skipped_path(path, "/", false);
  return is_skipped_path(path, drive->root, drive->letter == 'C');
}

bool is_app_path(const std::filesystem::path& path, const std::filesystem::path& exe_dir,
                 const std::filesystem::path& data_dir) {
  if (!exe_dir.empty() && path_starts_with(path, exe_dir)) return true;
  return !data_dir.empty() && path_starts_with(path, data_dir);
}

const std::filesystem::path& executable_dir() {
  static const std::filesystem::path dir = [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec || !exe.has_parent_path() ? std::filesystem::path() : exe.parent_path();
  }();
  return dir;
}

std::filesystem::path absolute_data_dir() {
  std::error_code ec;
  auto data = std::filesystem::absolute(data_dir(), ec);
  return ec ? data_dir() : data;
}

bool is_app_path(const std::filesystem::path& path) { return is_app_path(path, executable_dir(), absolute_data_dir()); }

}  // namespace kolvanet
