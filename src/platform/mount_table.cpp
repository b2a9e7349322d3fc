/*
 * Turns the text of the kernel's mount table into the list of volumes. Parsing splits each line
 * into words and undoes the octal escapes. Selection then drops hidden mounts, filters the rest by
 * mount point and file system type, and looks up block devices in sysfs and among the by-uuid
 * links to settle their kind and key. No state is kept between calls: the sysfs and /dev roots
 * come in as an argument, and facts that cannot be read there stay at their defaults.
 */
#include "platform/mount_table.h"

#include <array>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

namespace kolvanet {

namespace {

constexpr std::array<std::string_view, 7> kRemoteTypes{"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "davfs"};
constexpr std::array<std::string_view, 2> kOpticalTypes{"iso9660", "udf"};
constexpr std::array<std::string_view, 14> kSystemFolders{
    "bin", "boot", "dev", "etc", "proc", "run", "sbin", "snap", "srv", "sys", "tmp", "usr", "var", "lost+found"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view s) {
  for (auto n : names)
    if (n == s) return true;
  return false;
}

// A backslash and three octal digits become one byte: \040 gives 0<<6 | 4<<3 | 0 = 32, a space.
// Decoding is a single pass, so the backslash produced by \134 is not taken as the start of
// another escape. An incomplete sequence at the end is copied as it stands.
std::string unescape(std::string_view field) {  // \040 (space) and friends
  auto octal = [&](size_t k) { return field[k] >= '0' && field[k] <= '7'; };
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

bool is_remote(const std::string& fstype) {
  return contains(kRemoteTypes, fstype) || fstype == "fuse.sshfs" || fstype == "sshfs" ||
         fstype.rfind("fuse.davfs", 0) == 0;
}

// A mount point inside a system folder of "/" (/boot/efi, /var/lib/…, /snap/…); removable media
// mounted under /run/media are not.
bool inside_system_folder(const std::filesystem::path& mp) {
  // Iterating an absolute path yields "/" first, so /run/media/u/usb gives "/", "run", "media".
  // The second part names the top folder, and for "run" the third decides; /run alone has no third
  // part and counts as a system folder.
  auto it = mp.begin();
  if (it == mp.end() || *it != "/") return true;  // not absolute
  if (++it == mp.end()) return false;             // "/" itself
  std::string first = it->string();
  if (first == "run") {
    auto next = std::next(it);
    return !(next != mp.end() && *next == "media");
  }
  return is_system_top_folder(first);
}

// A file that cannot be opened gives an empty string, so callers comparing with "1" or "SD" read a
// missing attribute as "no".
std::string read_first_line(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// The kernel's name of a block device ("sdb1"), its removability and UUID.
struct BlockFacts {
  std::string name;
  bool removable = false;
  std::string uuid;
};

BlockFacts block_facts(const MountEntry& m, const MountSources& src) {
  BlockFacts f;
  std::error_code ec;
  // The link under dev/block resolves to the device's own sysfs folder, for example
  // …/block/sdb/sdb1 for a partition. Its last part is the kernel's name, which can differ from
  // the mount source, as with /dev/mapper names, and is what the by-uuid links point at.
  auto dir = std::filesystem::canonical(
      src.sys_root / "dev" / "block" / (std::to_string(m.major) + ":" + std::to_string(m.minor)), ec);
  if (!ec) {
    f.name = dir.filename().string();
    // A partition's disk holds `removable` and `device`; a whole disk holds them itself.
    auto disk = std::filesystem::exists(dir / "removable", ec) ? dir : dir.parent_path();
    f.removable = read_first_line(disk / "removable") == "1";
    if (disk.filename().string().rfind("mmcblk", 0) == 0 && read_first_line(disk / "device" / "type") == "SD")
      f.removable = true;  // SD cards; soldered eMMC (type MMC) stays fixed
  } else {
    f.name = std::filesystem::path(m.source).filename().string();
  }
  std::filesystem::directory_iterator it(src.dev_root / "disk" / "by-uuid", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // A separate error code keeps one unreadable link from ending the search, since the loop stops
    // as soon as `ec` is set.
    std::error_code lec;
    auto target = std::filesystem::read_symlink(it->path(), lec);
    if (!lec && target.filename() == f.name) {
      f.uuid = it->path().filename().string();
      break;
    }
  }
  return f;
}

}  // namespace

bool is_system_top_folder(std::string_view name) {
  return name.substr(0, 3) == "lib" || contains(kSystemFolders, name);
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<std::string> f;
    for (std::string w; ls >> w;) f.push_back(std::move(w));
    // id parent MAJ:MIN root mount-point options [optional…] - fstype source super-options
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    // Six fixed fields precede the optional ones, so the search for "-" starts at index 6. Without
    // a dash the index ends at or past the end and this test drops the line, as it does an empty
    // one; past it, f[2] to f[4] and the two fields after the dash exist.
    if (dash + 2 >= f.size()) continue;
    MountEntry m;
    auto colon = f[2].find(':');
    if (colon == std::string::npos) continue;
    try {
      m.major = static_cast<unsigned>(std::stoul(f[2].substr(0, colon)));
      m.minor = static_cast<unsigned>(std::stoul(f[2].substr(colon + 1)));
    } catch (const std::exception&) {
      continue;
    }
    m.root = unescape(f[3]);
    m.mount_point = unescape(f[4]);
    m.fstype = f[dash + 1];
    m.source = unescape(f[dash + 2]);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<MountedVolume> mounted_volumes(const std::vector<MountEntry>& mounts, const MountSources& sources) {
  std::vector<MountedVolume> out;
  std::set<std::pair<unsigned, unsigned>> seen_devices;
  std::set<std::filesystem::path> seen_points;
  // A later mount on the same point hides the earlier one: keep the last of each point.
  std::vector<const MountEntry*> visible;
  // Walking backwards meets the last mount of a point first; inserting at the front restores mount
  // order. Mounts on /a, /b, /a leave the second and third, in that order.
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
    if (seen_points.insert(it->mount_point).second) visible.insert(visible.begin(), &*it);
  for (const MountEntry* m : visible) {
    bool system = m->mount_point == "/";
    if (!system && inside_system_folder(m->mount_point)) continue;
    MountedVolume v;
    v.root = m->mount_point;
    v.is_system = system;
    if (is_remote(m->fstype)) {
      v.kind = DriveKind::Remote;
      v.key = "net:" + m->fstype + ":" + m->source;
    } else if (m->source.rfind("/dev/", 0) == 0 && m->major != 0) {
      if (m->root != "/" && !system) continue;  // a bind mount of a sub-folder
      // The first mount to get this far claims the device. Mounts in system folders and of
      // sub-folders were skipped above without claiming it, so a later ordinary mount of the same
      // device still gets its volume.
      if (!seen_devices.insert({m->major, m->minor}).second) continue;
      BlockFacts facts = block_facts(*m, sources);
      v.kind = contains(kOpticalTypes, m->fstype) ? DriveKind::Cdrom
               : facts.removable                   ? DriveKind::Removable
                                                   : DriveKind::Fixed;
      // The UUID comes first because it stays with the file system when the device name changes,
      // say from sdb1 to sdc1. The fallback key depends on that name.
      v.key = facts.uuid.empty() ? "dev:" + m->source + ":" + m->fstype : "uuid:" + facts.uuid;
    } else if (system) {
      v.kind = DriveKind::Fixed;  // "/" on an overlay or other virtual file system
      v.key = "root";
    } else {
      continue;  // pseudo file systems
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace kolvanet
