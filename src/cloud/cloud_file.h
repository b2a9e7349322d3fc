#pragma once
// What the cloud connectors share: one entry of a provider listing, the listing of a whole drive with
// the parts that could not be read, the drives' own key space in the catalogue, the thumbnail jobs and
// the progress record of an index run.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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

// The catalogue paths of cloud rows: the provider's key (a Baidu Pan path, an Aliyun Drive file id, a
// Weiyun key) behind the mark of its drive, one private-use character: U+E001 Baidu Pan, U+E002
// Aliyun Drive, U+E003 Weiyun. No local path (absolute, from "/") or phone path begins with one, and
// nobody types one into the search box, so a cloud row never takes or hides another file's row, the
// three drives never share a key, and the name search finds cloud files by their own names and folders
// only. The page shows a path without its mark (ui/src/components/shownPath.js).
inline constexpr std::string_view kBaiduKeyMark = "\uE001";
inline constexpr std::string_view kAliKeyMark = "\uE002";
inline constexpr std::string_view kWeiyunKeyMark = "\uE003";
// The mark of a cloud drive's source name; none for any other source.
std::optional<std::string_view> cloud_key_mark(std::string_view source);
inline std::string cloud_catalogue_path(std::string_view mark, std::string_view key) {
  std::string path(mark);
  path.append(key);
  return path;
}
// The provider's key of a catalogue path: the path without `mark`, or the path itself when it has
// none (a row written before the key space).
inline std::string_view cloud_key_of(std::string_view mark, std::string_view path) {
  return path.starts_with(mark) ? path.substr(mark.size()) : path;
}

// The walk of a whole drive. Parts that could not be read are remembered, so that the rows below them
// are kept instead of being taken for vanished files; so are entries that were left out (a refused
// name, a size or time out of bounds, a member missing or of the wrong kind).
struct CloudListing {
  std::vector<CloudFile> entries;  // folders included
  ThumbUrlMap thumbs;
  // Key prefixes below which a listing failed or left an entry out (a Baidu directory "/a/b" gives "/a/b/").
  std::vector<std::string> gaps;
  // A part failed whose rows cannot be told apart by key (opaque ids): nothing may be deleted.
  bool incomplete = false;
  std::string first_failure;  // the first failure's text, for refusing an empty listing
  uint64_t failed_parts = 0;  // folders and look-ups that could not be read, or only in part
  uint64_t skipped_entries = 0;  // entries left out

  bool failed() const { return incomplete || !gaps.empty(); }
  void note_gap(std::string prefix, const std::string& why) {
    for (const auto& g : gaps)
      if (g == prefix) return;
    gaps.push_back(std::move(prefix));
    note_failure(why);
  }
  void note_incomplete(const std::string& why) {
    incomplete = true;
    note_failure(why);
  }
  // `n` entries of the folder whose keys start with `gap` were left out; none: of a part whose rows
  // cannot be told apart by key.
  void note_skipped(uint64_t n, const std::optional<std::string>& gap) {
    if (n == 0) return;
    skipped_entries += n;
    const std::string why = std::to_string(n) + " 个条目无法识别，已跳过";
    if (gap) note_gap(*gap, why);
    else note_incomplete(why);
  }

 private:
  void note_failure(const std::string& why) {
    ++failed_parts;
    if (first_failure.empty()) first_failure = why;
  }
};

// The keys a drive's catalogue rows hold (the provider's keys, sorted). A Baidu Pan walk asks it
// whether ending a folder's listing where a short page ended it would leave a stored key unlisted,
// which would remove that row.
class StoredKeys {
 public:
  explicit StoredKeys(std::vector<std::string> keys);
  // True when a stored key lies below `prefix` ("/a/" for the folder "/a", "/" for the root) with a
  // first component below it that `listed` (the components of the folder's listed entries) lacks.
  bool would_remove(std::string_view prefix, const std::unordered_set<std::string>& listed) const;

 private:
  std::vector<std::string> keys_;
};

// Payload of "cloud-index:done": the counts, the phase text, the drive, whether every part of the
// drive was read, how many parts could not be (nothing below them was removed), how many entries
// were left out, and the failure that ended the run before anything was written (null when none did).
struct CloudIndexDone {
  uint64_t current = 0;
  uint64_t total = 0;
  std::string phase;
  std::string source;
  bool complete = false;
  uint64_t failed_folders = 0;
  uint64_t skipped_entries = 0;
  std::optional<std::string> error;
  KV_FIELDS(current, total, phase, source, complete, failed_folders, skipped_entries, error)
};

// What an index run did: the rows written, the parts that could not be read and the entries left out.
struct CloudRunOutcome {
  uint64_t written = 0;
  uint64_t failed_parts = 0;
  uint64_t skipped_entries = 0;
};

// Display names of the three drives' walking texts and phases.
inline constexpr const char* kWalkingPhase = "正在遍历目录...";
inline constexpr const char* kWritingPhase = "正在写入变更...";
inline constexpr const char* kDonePhase = "索引完成";
inline constexpr const char* kIncompletePhase = "索引未完成";
inline constexpr const char* kFailedPhase = "索引失败";

}  // namespace kolvanet
