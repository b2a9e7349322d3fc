#include "base/errors.h"
#include "base/vocabulary.h"
#include "commands/file_services.h"

namespace kolvanet {

void check_deletable_source(Database& db, const std::string& source, const std::string& source_type,
                            const SourceDetector& detect_sources) {
  const std::optional<SourceType> type = parse_source_type(source_type);
  if (type == SourceType::Cloud) throw CommandError(kCloudRefusal);
  if (type != SourceType::Usb && type != SourceType::Phone) return;
  std::vector<SourceState> sources;
  try {
    sources = detect_sources(db);
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
  for (const auto& s : sources)
    if (s.name == source && s.is_connected) return;
  throw CommandError(kOfflineRefusal);
}

}  // namespace kolvanet
