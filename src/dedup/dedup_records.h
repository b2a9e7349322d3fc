#pragma once
// The records of a duplicate analysis: groups of copies with their members, the progress reports of a
// running layer and the summary of a completed one, their JSON forms, and the six layer keys.
//
// A layer key names a layer in the run, in the stored results, in the events and in the `layer`
// argument of get_dedup_groups. It is not the `layer` field written inside a group (DedupLayer):
// picture, video and document groups all say "content".
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "platform/disk_stamp.h"

namespace kolvanet {

inline constexpr const char* kLayerSha256 = "sha256";      // identical content
inline constexpr const char* kLayerPhash = "phash";        // picture likeness
inline constexpr const char* kLayerVideo = "video";        // video likeness
inline constexpr const char* kLayerDocument = "document";  // document text
inline constexpr const char* kLayerFilename = "filename";  // copy-like file names
inline constexpr const char* kLayerSemantic = "semantic";  // picture meaning

// The kind written into a group.
enum class DedupLayer { Filename, Sha256, Content, Event, Semantic };
// An optional kind of content written into a group.
enum class ContentType { Photo, Video, Document, Audio };

const char* dedup_layer_text(DedupLayer layer);    // "filename", "sha256", "content", "event", "semantic"
const char* content_type_text(ContentType type);  // "photo", "video", "document", "audio"
inline void write_value(JsonWriter& w, DedupLayer v) { w.string(dedup_layer_text(v)); }
inline void write_value(JsonWriter& w, ContentType v) { w.string(content_type_text(v)); }

// One member of a group. A score that is not finite is written as null.
struct DuplicateFile {
  int64_t file_id = 0;
  std::string file_path;
  std::string file_name;
  uint64_t file_size = 0;
  std::string file_type;
  std::string source;
  double quality_score = 0;  // how strongly this copy is preferred as the one to keep
  bool is_best = false;      // the one member the layer proposes to keep
  double match_confidence = 0;
  KV_FIELDS(file_id, file_path, file_name, file_size, file_type, source, quality_score, is_best, match_confidence)
  // The file on disk as the analysis saw it (local files only; not sent to the page). A deletion
  // goes ahead only while the member and the copy that stays are still these files.
  std::optional<DiskStamp> seen;
};

// One group of copies. Every layer keeps: at least two members with distinct file ids; at most one
// member marked is_best and best_file_id naming it (none when no member is marked);
// total_size_bytes the sum of the members' sizes.
struct DedupGroup {
  std::string group_id;  // the layer's prefix and the group's running number in the run, from 1
  DedupLayer layer = DedupLayer::Sha256;
  std::optional<ContentType> content_type;
  std::vector<DuplicateFile> files;  // after the run's ordering: the best first, then by size, largest first
  std::optional<int64_t> best_file_id;
  uint64_t total_size_bytes = 0;
  std::string match_reason;  // why the members belong together, for the user
  KV_FIELDS(group_id, layer, content_type, files, best_file_id, total_size_bytes, match_reason)
};

// A progress report of a running layer (payload of "dedup:progress"). The run's sink replaces
// `layer` by the running layer's key and `elapsed_secs` by the whole seconds since it began.
struct DedupProgress {
  std::string layer;
  std::string phase;  // the layer's current step, a short word
  uint64_t current = 0;
  uint64_t total = 0;
  std::string message;  // shown to the user
  uint64_t elapsed_secs = 0;
  KV_FIELDS(layer, phase, current, total, message, elapsed_secs)
};

// The files a layer could not read and so could not compare, with the number of each reason (a key
// such as "no_reader", named by the layer).
struct UnreadFiles {
  uint64_t count = 0;
  std::map<std::string, uint64_t> reasons;
  void add(std::string_view reason) {
    ++count;
    ++reasons[std::string(reason)];
  }
  KV_FIELDS(count, reasons)
};

// What a completed layer found (payload of "dedup:complete"). A layer that this build does not have
// yet is skipped: its summary has all counts 0 and carries "skipped": true as a last key. A layer that
// could not read some of its files says how many and why ("unread", last), so that a layer that read
// nothing never looks like one that found nothing.
struct DedupLayerSummary {
  std::string layer;
  uint64_t group_count = 0;
  uint64_t total_files = 0;
  uint64_t total_bytes = 0;
  uint64_t total_best = 0;  // groups with a member marked is_best
  bool skipped = false;
  UnreadFiles unread;

  template <typename F>
  void for_each_field(F&& f) const {
    f("layer", layer);
    f("group_count", group_count);
    f("total_files", total_files);
    f("total_bytes", total_bytes);
    f("total_best", total_best);
    if (skipped) f("skipped", skipped);
    if (unread.count) f("unread", unread);
  }
};

// The summary of a layer's groups.
DedupLayerSummary summarize_groups(std::string_view layer_key, const std::vector<DedupGroup>& groups);

// Where a layer reports progress; called on the analysis thread; never fails.
using DedupProgressSink = std::function<void(DedupProgress)>;

}  // namespace kolvanet
