/*
 * Tries the letters C to Z against a drive table and lists each fixed drive whose root answers
 * stat, so the result follows letter order and an absent or unreadable letter is skipped without
 * an error.
 */
#include "indexer/drive_list.h"

#include <sys/stat.h>

namespace kolvanet {

std::vector<DriveInfo> detect_drives(const std::vector<Drive>& drives) {
  std::vector<DriveInfo> out;
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    auto drive = find_drive(drives, letter);
    if (!drive) continue;
    struct stat st;
    if (::stat(drive->root.c_str(), &st) != 0) continue;  // the volume cannot be read
    if (drive->kind != DriveKind::Fixed) continue;
    DriveInfo info;
    // Drive letter 'D' becomes "D盘".
    info.letter = std::string(1, letter) + "盘";
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<DriveInfo> detect_drives() { return detect_drives(current_drives()); }

std::vector<std::string> drive_letters_of(const std::vector<DriveInfo>& drives) {
  std::vector<std::string> out;
  out.reserve(drives.size());
  for (const auto& d : drives) out.push_back(d.letter);
  return out;
}

}  // namespace kolvanet
