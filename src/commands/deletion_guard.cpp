/*
 * Decides whether files of a source may be deleted and gathers what a deletion needs to run. The
 * check throws its refusal, and the guard turns that into an optional text, where empty means
 * allowed. The guard holds the database and file services by reference, so both must outlive it.
 */
#include "base/errors.h"
#include "base/vocabulary.h"
#include "commands/file_services.h"
#include "config/device_info.h"
#include "dedup/dedup_state.h"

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
    // Rethrown as CommandError because the guard catches only that type; any other exception would
    // escape it instead of becoming a refusal text.
    throw CommandError(e.what());
  }
  for (const auto& s : sources)
    if (s.name == source && s.is_connected) return;
  throw CommandError(kOfflineRefusal);
}

SourceGuard deletion_guard(Database& db, FileServices& files) {
  return [&db, &files](const std::string& source, const std::string& kind) -> std::optional<std::string> {
    try {
      check_deletable_source(db, source, kind, files.detect_sources);
      return std::nullopt;
    } catch (const CommandError& e) {
      return std::string(e.what());
    }
  };
}

DeletionServices deletion_services(const AppHandle& app, Database& db, FileServices& files) {
  DeletionServices services;
  services.trash = files.trash;
  services.device_id = get_device_id(db);
  services.remove_cached_thumbnail = files.remove_cached_thumbnail;
  // The state is looked up on each call, so the groups are those stored at that moment.
  services.stored_groups = [app] { return stored_groups_of(dedup_state(app).results.all_groups()); };
  services.forget_members = [app](const std::unordered_set<int64_t>& ids) {
    dedup_state(app).results.drop_members(ids);
  };
  services.app = app;
  return with_phone_layer(std::move(services));
}

}  // namespace kolvanet
