#pragma once
// The list of fixed drives that can be scanned (the `detect_drives` command).
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "platform/drive_table.h"

namespace kolvanet {

struct DriveInfo {
  std::string letter;  // "C盘": the drive letter followed by 盘, also the drive's source name
  std::string label;   // always empty
  std::string drive_type = "本地磁盘";
  std::string drive_kind = "Fixed";
  double free_gb = 0;
  double total_gb = 0;
  KV_FIELDS(letter, label, drive_type, drive_kind, free_gb, total_gb)
};

// One entry per letter C–Z whose root can be examined and whose kind is Fixed, in letter order.
std::vector<DriveInfo> detect_drives(const std::vector<Drive>& drives);
// The same over the drive table in use. Never fails.
std::vector<DriveInfo> detect_drives();

// The `letter` texts of the list, in order.
std::vector<std::string> drive_letters_of(const std::vector<DriveInfo>& drives);

}  // namespace kolvanet
