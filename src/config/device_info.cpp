/*
 * Computes and stores this machine's identity, then uses the computed values, not the stored ones,
 * to arm the error reporter and queue the install report, so both work even if storing fails.
 */
#include "config/device_info.h"

#include "config/error_reporter.h"
#include "db/settings.h"

namespace kolvanet {

void init_device_info(Database& db, const DeviceSources& sources) {
  const std::string id = compute_device_id(sources);
  const std::string name = read_device_name(sources);
  try {
    auto w = db.write_lock();
    for (const auto& [key, value] : {std::pair<const char*, const std::string&>{"device_id", id}, {"device_name", name}}) {
      // Caught per key, so a failed write of the id does not keep the name from being stored.
      try {
        settings::put(*w, key, value);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  ServiceConfig cfg = service_config(db);
  set_report_device_id(id, cfg);
  error_reporter().install_report(id, name, std::move(cfg));
}

std::string get_device_id(Database& db) {
  try {
    auto c = db.conn();
    return c->query_text("SELECT value FROM key_value WHERE key = 'device_id'").value_or("");
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace kolvanet
