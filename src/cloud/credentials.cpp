/*
 * Keeps credentials sealed in the settings table and deletes the catalogue rows of one drive.
 * Sealing and opening both take the settings key, so a value has to be opened under the key it was
 * stored with.
 */
#include "cloud/credentials.h"

#include "base/errors.h"
#include "base/vocabulary.h"
#include "db/file_rows.h"
#include "db/settings.h"
#include "platform/credential_protector.h"

namespace kolvanet {

std::string db_error_text(const std::exception& e) { return e.what(); }

std::optional<std::string> read_credential(Database& db, std::string_view key) {
  try {
    return settings::get_secret(db, key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void store_credential(Connection& w, std::string_view key, std::string_view value) {
  settings::put(w, key, CredentialProtector::instance().seal(value, key));
}

bool replace_credential(Connection& w, std::string_view key, std::string_view previous, std::string_view next) {
  auto stored = settings::get(w, key);
  auto opened = stored ? CredentialProtector::instance().open(*stored, key) : std::nullopt;
  // A missing row, a value that does not open and a different plain text end here alike, before
  // anything is written.
  if (!opened || opened->plain != previous) return false;
  store_credential(w, key, next);
  return true;
}

void save_credential(Database& db, std::string_view key, std::string_view value) {
  try {
    // Sealed before the lock is taken, so the lock is held just for the write.
    std::string sealed = CredentialProtector::instance().seal(value, key);
    auto w = db.write_lock();
    settings::put(*w, key, sealed);
  } catch (const std::exception& e) {
    throw CommandError(db_error_text(e));
  }
}

std::string clear_ali_data(Database& db) {
  int64_t removed = 0;
  try {
    auto w = db.write_lock();
    in_transaction(*w, [&] {
      removed = static_cast<int64_t>(remove_file_rows_where(*w, "source = ?1", std::string(kAliSource)).size());
    });
    // Outside the transaction and with its own catch: failing to delete the scan time neither
    // undoes the row removal nor changes the answer.
    try {
      w->execute("DELETE FROM key_value WHERE key = ?1", "last_scan_" + std::string(kAliSource));
    } catch (const std::exception&) {
    }
  } catch (const std::exception& e) {
    throw CommandError(db_error_text(e));
  }
  return "已清除 " + std::to_string(removed) + " 条阿里云盘记录";
}

}  // namespace kolvanet
