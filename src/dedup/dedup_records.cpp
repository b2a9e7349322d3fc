/*
 * Supplies the fixed texts that stand for layer and content kinds in JSON, and totals a layer's
 * finished groups.
 */
#include "dedup/dedup_records.h"

namespace kolvanet {

const char* dedup_layer_text(DedupLayer layer) {
  switch (layer) {
    case DedupLayer::Filename: return "filename";
    case DedupLayer::Sha256: return "sha256";
    case DedupLayer::Content: return "content";
    case DedupLayer::Event: return "event";
    case DedupLayer::Semantic: return "semantic";
  }
  // Reached only by a value outside the enumerators.
  return "content";
}

const char* content_type_text(ContentType type) {
  switch (type) {
    case ContentType::Photo: return "photo";
    case ContentType::Video: return "video";
    case ContentType::Document: return "document";
    case ContentType::Audio: return "audio";
  }
  return "photo";
}

// A file counts once for each group holding it; skipped and unread keep their defaults.
DedupLayerSummary summarize_groups(std::string_view layer_key, const std::vector<DedupGroup>& groups) {
  DedupLayerSummary s;
  s.layer = std::string(layer_key);
  s.group_count = groups.size();
  for (const auto& g : groups) {
    s.total_files += g.files.size();
    s.total_bytes += g.total_size_bytes;
    // Stopping at the first marked member keeps total_best from exceeding group_count.
    for (const auto& f : g.files)
      if (f.is_best) {
        ++s.total_best;
        break;
      }
  }
  return s;
}

}  // namespace kolvanet
