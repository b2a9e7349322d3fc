#include "app/errors.h"
#include "commands/file_services.h"

namespace kolvanet {

void check_deletable_source(Database& db, const std::string& source, const std::string& source_type,
                            const SourceDetector& detect_sources) {
  if (source_type == "cloud") throw CommandError(kCloudRefusal);
  if (source_type != "usb" && source_type != "phone") return;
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
