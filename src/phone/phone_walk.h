#pragma once
// The walk of a phone's object tree into a flat list of files, depth first in the device's order,
// with the phone path under which the catalogue keeps each file. It reports how many files it has
// found every hundredth file ("phone-scan:progress"), and whether it saw everything: a listing that
// failed or broke off anywhere makes the walk incomplete, so that a scan never deletes catalogue rows
// on the strength of what it could not read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.h"
#include "base/json_writer.h"
#include "phone/phone_access.h"

namespace kolvanet {

struct PhoneFile {
  std::string path;       // the parent's path, "/", the name; the name alone below the root
  std::string name;       // the original file name, else the name
  std::string kind;       // "image", "video", "audio", "document" or "other"
  std::string modified;   // local time "%Y-%m-%d %H:%M:%S"; empty when unknown or before 1970
  std::string object_id;  // for reading the object again during the same scan
  uint64_t size = 0;      // 0 when unknown
};

struct PhoneScanProgress {
  uint64_t current = 0;
  uint64_t total = 0;
  KV_FIELDS(current, total)
};

// The class of a phone file by the lower-cased text after the last "." of its name; a name without
// a "." or whose only "." is its first character is "other".
std::string phone_file_kind(std::string_view name);
// Local time text of a modification time; empty when unknown or before 1970.
std::string phone_modified_text(std::optional<int64_t> seconds);

struct PhoneWalkResult {
  bool complete = true;               // every listing finished
  std::vector<std::string> unlisted;  // paths of containers not fully listed ("" for the root)
  std::optional<std::string> error;   // the listing of the given parent could not start
};

// Walks the children of `parent` (whose path is `parent_path`, empty for the root), appending every
// file to `files` and remembering every object's path on the connection. `counter` counts the files
// of the whole walk. A phone whose root shows no storage (a locked phone) walks as incomplete.
PhoneWalkResult walk_phone_objects(PhoneConnection& phone, const PhoneObjectInfo& parent,
                                   const std::string& parent_path, std::vector<PhoneFile>& files,
                                   const AppHandle& app, uint64_t& counter);

}  // namespace kolvanet
