#pragma once
// What the cloud connectors share: one entry of a provider listing, the listing of a whole drive with
// the parts that could not be read, the thumbnail jobs and the progress record of an index run.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json_writer.h"

namespace kolvanet {

// One file or folder of a provider listing. `path` is the provider's key of the entry (an Aliyun
// Drive file id, a Baidu Pan path, a Weiyun key) and becomes the catalogue row's file_path.
struct CloudFile {
  std::string path;
  std::string name;
  uint64_t size = 0;
  bool is_dir = false;
  std::string modified_at;  // as the provider gave it, compared as text
  std::string mime_type;    // a MIME type or a provider category ("image", "doc" …)
  KV_FIELDS(path, name, size, is_dir, modified_at, mime_type)
};

// One thumbnail to fetch: the catalogue path and the provider's thumbnail address.
struct CloudThumbJob {
  std::string file_path;
  std::string url;
};

// Payload of "cloud-index:progress" and "cloud-index:done".
struct CloudIndexProgress {
  uint64_t current = 0;
  uint64_t total = 0;
  std::string phase;
  KV_FIELDS(current, total, phase)
};

// file key → thumbnail address.
using ThumbUrlMap = std::unordered_map<std::string, std::string>;

// The walk of a whole drive. Parts that could not be read are remembered, so that the rows below them
// are kept instead of being taken for vanished files.
struct CloudListing {
  std::vector<CloudFile> entries;  // folders included
  ThumbUrlMap thumbs;
  // Key prefixes below which a listing failed (a Baidu directory "/a/b" gives "/a/b/").
  std::vector<std::string> gaps;
  // A part failed whose rows cannot be told apart by key (opaque ids): nothing may be deleted.
  bool incomplete = false;
  std::string first_failure;  // the first failure's text, for refusing an empty listing
  uint64_t failed_parts = 0;  // folders and look-ups that could not be read

  bool failed() const { return incomplete || !gaps.empty(); }
  void note_gap(std::string prefix, const std::string& why) {
    gaps.push_back(std::move(prefix));
    note_failure(why);
  }
  void note_incomplete(const std::string& why) {
    incomplete = true;
    note_failure(why);
  }

 private:
  void note_failure(const std::string& why) {
    ++failed_parts;
    if (first_failure.empty()) first_failure = why;
  }
};

// Payload of "cloud-index:done": the counts, the phase text, the drive, whether every part of the
// drive was read, how many parts could not be (nothing below them was removed), and the failure that
// ended the run before anything was written (null when none did).
struct CloudIndexDone {
  uint64_t current = 0;
  uint64_t total = 0;
  std::string phase;
  std::string source;
  bool complete = false;
  uint64_t failed_folders = 0;
  std::optional<std::string> error;
  KV_FIELDS(current, total, phase, source, complete, failed_folders, error)
};

// What an index run did: the rows written and the parts that could not be read.
struct CloudRunOutcome {
  uint64_t written = 0;
  uint64_t failed_parts = 0;
};

// Display names of the three drives' walking texts and phases.
inline constexpr const char* kWalkingPhase = "正在遍历目录...";
inline constexpr const char* kWritingPhase = "正在写入变更...";
inline constexpr const char* kDonePhase = "索引完成";
inline constexpr const char* kIncompletePhase = "索引未完成";
inline constexpr const char* kFailedPhase = "索引失败";

}  // namespace kolvanet
