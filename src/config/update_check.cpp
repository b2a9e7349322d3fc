/*
 * Asks for a newer release at start-up and records the answer for others to read. The steps run in
 * order: compare the stored date with today, fetch the manifest, then store the version and the
 * date. Errors from the database or the request end the check or skip a step quietly.
 */
#include "config/update_check.h"

#include <ctime>

#include "base/background.h"
#include "db/database.h"
#include "db/settings.h"

namespace kolvanet {

std::string local_date_today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

void startup_update_check(const AppHandle& app, const std::filesystem::path& data_dir,
                          const UpdateCheckOptions& options) {
  (void)app;
  const std::string today = options.today ? options.today() : local_date_today();
  std::unique_ptr<Database> db;
  try {
    db = Database::open(data_dir);
  } catch (const std::exception&) {
    return;
  }
  // If the date cannot be read, last stays empty and the check goes ahead.
  std::optional<std::string> last;
  try {
    auto c = db->conn();
    last = c->query_text("SELECT value FROM key_value WHERE key = 'update_last_check'");
  } catch (const std::exception&) {
  }
  if (last && *last == today) return;

  std::optional<UpdateRelease> release;
  try {
    UpdaterConfig cfg = updater_config(*db, data_dir);
    if (options.adjust) options.adjust(cfg);
    release = updater_check(cfg);
  } catch (const std::exception&) {
    return;  // nothing stored: the next start-up checks again
  }
  try {
    auto w = db->write_lock();
    // Without a newer release update_latest keeps its old value, but the date below is still
    // stored, so the day counts as checked.
    if (release) {
      try {
        w->execute("INSERT OR REPLACE INTO key_value (key, value) VALUES ('update_latest', ?1)", release->version);
      } catch (const std::exception&) {
      }
    }
    try {
      w->execute("INSERT OR REPLACE INTO key_value (key, value) VALUES ('update_last_check', ?1)", today);
    } catch (const std::exception&) {
    }
  } catch (const std::exception&) {
  }
}

void start_update_check(AppHandle app, std::filesystem::path data_dir) {
  // The thread owns its copies of both arguments, since the caller's may be gone before it runs.
  start_background("update", "update check", [app = std::move(app), dir = std::move(data_dir)] {
    try {
      startup_update_check(app, dir);
    } catch (...) {
    }
  });
}

}  // namespace kolvanet
