#pragma once
// Reads the kernel's mount table and sysfs to find the volumes that deserve a drive letter.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/drive_table.h"

namespace kolvanet {

// One line of /proc/self/mountinfo.
struct MountEntry {
  unsigned major = 0, minor = 0;
  std::string root;                   // the folder of the file system mounted here ("/" normally)
  std::filesystem::path mount_point;  // octal escapes decoded
  std::string fstype;
  std::string source;
};

// Parses mountinfo text; malformed lines are left out.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// A volume that gets a letter: "/" (C) and other mounted block devices and network shares.
struct MountedVolume {
  std::string key;  // what its letter is remembered by: "uuid:…", "net:…" or "dev:…"
  std::filesystem::path root;
  DriveKind kind = DriveKind::Fixed;
  bool is_system = false;  // mounted on "/"
};

// The volumes among the mounts, in mount order: pseudo file systems, bind mounts of sub-folders,
// repeated mounts of one device and mounts inside the system folders of "/" (except /run/media)
// get none.
std::vector<MountedVolume> mounted_volumes(const std::vector<MountEntry>& mounts, const MountSources& sources);

}  // namespace kolvanet
