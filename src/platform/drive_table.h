#pragma once
// Drive letters on Linux. The catalogue knows drives by letter ("E盘"); every use of a letter goes
// through the drive table. In production it is built from the kernel's mount table: "/" is C, and
// every other mounted block device or network file system gets the first free letter D–Z,
// remembered by file-system UUID in a small file, so a stick keeps its letter across plugs and a
// different stick never takes another's letter. Test builds (KOLVANET_TEST_BRIDGE) name a JSON map instead with the
// environment variable KOLVANET_DRIVE_MAP: {"C":{"root":"/tmp/x/C","kind":"Fixed"}, …}, read afresh each time.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kolvanet {

enum class DriveKind { Fixed, Removable, Remote, Cdrom, Unknown };

// "Fixed", "Removable", "Remote", "Cdrom" or "Unknown".
const char* drive_kind_name(DriveKind kind);
std::optional<DriveKind> parse_drive_kind(std::string_view name);

struct Drive {
  char letter = 0;              // 'C' … 'Z'
  std::filesystem::path root;   // the mount point
  DriveKind kind = DriveKind::Unknown;
};

class DriveTable {
 public:
  virtual ~DriveTable() = default;
  // The drives present now, ordered by letter.
  virtual std::vector<Drive> drives() const = 0;
};

// Where the production table reads the kernel's view; tests point these at fake files.
struct MountSources {
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  std::filesystem::path sys_root = "/sys";  // holds dev/block/MAJ:MIN
  std::filesystem::path dev_root = "/dev";  // holds disk/by-uuid
};

// The machine's mounts, with letters remembered in `letters_file`.
class MountDriveTable : public DriveTable {
 public:
  MountDriveTable(MountSources sources, std::filesystem::path letters_file);
  std::vector<Drive> drives() const override;

 private:
  MountSources sources_;
  std::filesystem::path letters_file_;
};

// A JSON map of letters to roots and kinds, read on every call; a file that cannot be read or
// parsed gives no drives, an entry that is not understood is left out.
class MapDriveTable : public DriveTable {
 public:
  explicit MapDriveTable(std::filesystem::path file) : file_(std::move(file)) {}
  std::vector<Drive> drives() const override;

 private:
  std::filesystem::path file_;
};

// The drives of the table in use: in test builds the map named by KOLVANET_DRIVE_MAP when it is
// set, else the
// machine's mounts with letters remembered in `drive_letters.json` of the data directory.
std::vector<Drive> current_drives();

// The kind of the drive behind a letter (either case); Unknown when there is none.
DriveKind drive_kind(char letter);
// The root of the drive behind a letter; none when there is none.
std::optional<std::filesystem::path> drive_root(char letter);
// The drive whose root holds the path (the deepest root when roots nest); none when none does.
std::optional<Drive> drive_of_path(const std::filesystem::path& path);

// The same three over a list of drives, for callers that hold one look-up for many paths.
std::optional<Drive> find_drive(const std::vector<Drive>& drives, char letter);
std::optional<Drive> drive_containing(const std::vector<Drive>& drives, const std::filesystem::path& path);

// Whether a folder directly below "/" is a system folder (bin, boot, dev, etc, lib*, proc, run, sbin,
// snap, srv, sys, tmp, usr, var, lost+found; compared exactly, as Linux names are case-sensitive):
// kept out of scans of drive C, and mounts inside it get no letter.
bool is_system_top_folder(std::string_view name);

// Whether the absolute path `path` lies strictly below the folder `root`, compared by whole components.
bool path_lies_below(std::string_view path, std::string_view root);

// Where a catalogued local path leads at this moment: the path with every link resolved, when it
// still lies on the drive whose root holds the path (the deepest one) and no link on the way leads
// off it (outside its root, onto another drive below it, or on the drive whose root is "/" into a
// system folder other than the one the path itself names). None when the path is gone, holds a
// NUL, or leads off its drive: a file or folder replaced by a link out since the scan is not served.
// Links inside the drive stay served, as scans follow them. Callers read the answered path, so a
// link swapped in after the check is not followed either.
std::optional<std::string> resolve_on_own_drive(const std::vector<Drive>& drives, const std::string& path);
std::optional<std::string> resolve_on_own_drive(const std::string& path);  // over current_drives()

}  // namespace kolvanet
