/*
 * Builds the list of drives and answers which drive a letter or a path belongs to. The list comes
 * from the kernel's mounts joined with remembered letters, or from a JSON map. Look-ups work on a
 * list passed in, and their short forms build a new list on every call. Resolving a path first
 * finds its drive from the text alone, then follows the links and checks that the result is still
 * on that drive.
 */
#include "platform/drive_table.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdlib.h>

#include "platform/data_dir.h"
#include "platform/drive_letters.h"
#include "platform/mount_table.h"

namespace kolvanet {

namespace {

// The order must match DriveKind: the enum value is the index here, and parse_drive_kind casts the
// index back.
constexpr const char* kKindNames[] = {"Fixed", "Removable", "Remote", "Cdrom", "Unknown"};

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

char upper_letter(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// The path with every link resolved; none when it cannot be resolved.
std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), ::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// The first component below "/" of an absolute path ("etc" of "/etc/hostname").
std::string_view top_component(std::string_view path) {
  // The min() lets an empty path through, since removing more characters than a view holds is
  // undefined.
  path.remove_prefix(std::min<size_t>(1, path.size()));
  return path.substr(0, path.find('/'));
}

}  // namespace

const char* drive_kind_name(DriveKind kind) { return kKindNames[static_cast<int>(kind)]; }

std::optional<DriveKind> parse_drive_kind(std::string_view name) {
  for (int i = 0; i < 5; ++i)
    if (name == kKindNames[i]) return static_cast<DriveKind>(i);
  return std::nullopt;
}

MountDriveTable::MountDriveTable(MountSources sources, std::filesystem::path letters_file)
    : sources_(std::move(sources)), letters_file_(std::move(letters_file)) {}

std::vector<Drive> MountDriveTable::drives() const {
  auto volumes = mounted_volumes(parse_mountinfo(read_all(sources_.mountinfo)), sources_);
  std::vector<std::string> keys;
  // The system volume takes no part in the letter store, because it is C by rule.
  for (const auto& v : volumes)
    if (!v.is_system) keys.push_back(v.key);
  auto letters = DriveLetterStore(letters_file_).letters_for(keys);
  std::vector<Drive> out;
  size_t k = 0;
  for (const auto& v : volumes) {
    // `k` advances only for volumes that were given a key, which keeps it in step with `letters`:
    // for system, A, B the keys are A, B, and `letters[0]` belongs to A.
    char letter = v.is_system ? 'C' : letters[k++];
    // A zero letter means that none was free; such a volume is left out of the list.
    if (letter) out.push_back({letter, v.root, v.kind});
  }
  std::sort(out.begin(), out.end(), [](const Drive& a, const Drive& b) { return a.letter < b.letter; });
  return out;
}

std::vector<Drive> MapDriveTable::drives() const {
  std::vector<Drive> out;
  // A missing file reads as empty text, which fails to parse and so gives no drives.
  auto j = nlohmann::json::parse(read_all(file_), nullptr, false);
  if (!j.is_object()) return out;
  for (auto& [key, value] : j.items()) {
    if (key.size() != 1 || upper_letter(key[0]) < 'A' || upper_letter(key[0]) > 'Z' || !value.is_object()) continue;
    auto root = value.find("root");
    auto kind = value.find("kind");
    if (root == value.end() || !root->is_string()) continue;
    // An entry without "kind" counts as Fixed, but one whose kind is not a string or not a known
    // name is dropped.
    std::optional<DriveKind> k = DriveKind::Fixed;
    if (kind != value.end()) k = kind->is_string() ? parse_drive_kind(kind->get<std::string>()) : std::nullopt;
    if (!k) continue;
    out.push_back({upper_letter(key[0]), std::filesystem::path(root->get<std::string>()), *k});
  }
  std::sort(out.begin(), out.end(), [](const Drive& a, const Drive& b) { return a.letter < b.letter; });
  return out;
}

std::vector<Drive> current_drives() {
#if KOLVANET_TEST_BRIDGE
  // Test builds only: a release build never lets the environment choose its drives.
  if (const char* map = std::getenv("KOLVANET_DRIVE_MAP"); map && *map) return MapDriveTable(map).drives();
#endif
  // Built once, so the first call also settles the data directory, and set_data_dir fails from
  // then on. The mounts themselves are read again by each drives() call.
  static const MountDriveTable table(MountSources{}, data_dir() / "drive_letters.json");
  return table.drives();
}

std::optional<Drive> find_drive(const std::vector<Drive>& drives, char letter) {
  letter = upper_letter(letter);
  for (const auto& d : drives)
    if (d.letter == letter) return d;
  return std::nullopt;
}

std::optional<Drive> drive_containing(const std::vector<Drive>& drives, const std::filesystem::path& path) {
  std::optional<Drive> best;
  size_t best_depth = 0;
  for (const auto& d : drives) {
    auto rel = path.lexically_relative(d.root);
    // The comparison is on text only, without touching the disk. A leading ".." means that the
    // path is outside this root, and an empty result that the two cannot be related; the root
    // itself gives "." and counts as inside.
    if (rel.empty() || *rel.begin() == "..") continue;
    size_t depth = std::distance(d.root.lexically_normal().begin(), d.root.lexically_normal().end());
    if (!best || depth > best_depth) best = d, best_depth = depth;
  }
  return best;
}

DriveKind drive_kind(char letter) {
  auto d = find_drive(current_drives(), letter);
  return d ? d->kind : DriveKind::Unknown;
}

std::optional<std::filesystem::path> drive_root(char letter) {
  auto d = find_drive(current_drives(), letter);
  if (!d) return std::nullopt;
  return d->root;
}

std::optional<Drive> drive_of_path(const std::filesystem::path& path) {
  return drive_containing(current_drives(), path);
}

bool path_lies_below(std::string_view path, std::string_view root) {
  // "/" needs its own rule: the general test below would look for a second slash at index 1 and
  // reject "/home".
  if (root == "/") return path.size() > 1 && path[0] == '/';
  // The slash check keeps whole components apart: "/media/usb2/a" starts with "/media/usb", but
  // has '2' at index 10, so it is not below it.
  return path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

std::optional<std::string> resolve_on_own_drive(const std::vector<Drive>& drives, const std::string& path) {
  // A NUL would end the C string given to realpath early, so a different path from the one asked
  // for would be checked.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  // The normal form serves to choose the drive and to compare top folders. The path as given goes
  // to real_path, because dropping "link/.." as text can lead elsewhere than following the link.
  const std::string normal = std::filesystem::path(path).lexically_normal().native();
  const auto own = drive_containing(drives, normal);
  if (!own) return std::nullopt;
  const auto real = real_path(path);
  // The root is resolved as well, since a mount point reached through a link would otherwise not
  // match the start of the resolved path.
  const auto own_root = real_path(own->root.string());
  // The test is strict, so the drive's root itself gives none.
  if (!real || !own_root || !path_lies_below(*real, *own_root)) return std::nullopt;
  // A drive mounted below this one (its root deeper than ours) is not this drive.
  for (const auto& d : drives) {
    if (d.letter == own->letter) continue;
    // A drive whose root cannot be resolved is passed over. Drives above ours do not matter
    // either: for a file on "/media/usb", the root "/" is not below our own.
    const auto root = real_path(d.root.string());
    if (root && root->size() > own_root->size() && path_lies_below(*root, *own_root) &&
        path_lies_below(*real, *root))
      return std::nullopt;
  }
  // On the system drive, scans never enter the system folders: a link into one is not served.
  if (*own_root == "/") {
    const std::string_view top = top_component(*real);
    // With own root "/", "/home/u/link" leading to "/etc/hostname" is refused, as "etc" is not the
    // top folder that was named; asking for "/etc/hostname" directly passes, because both tops are
    // "etc".
    if (is_system_top_folder(top) && top != top_component(normal)) return std::nullopt;
  }
  return real;
}

std::optional<std::string> resolve_on_own_drive(const std::string& path) {
  return resolve_on_own_drive(current_drives(), path);
}

}  // namespace kolvanet
