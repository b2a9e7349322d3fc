/*
 * Decides for each source whether it gets a full scan or an incremental rescan, and on which
 * thread. A source name is turned into a drive letter and looked up in the drive table, and it is
 * scanned only if the drive has the expected kind and its root is a directory. The key
 * `last_scan_<name>` tells whether the source was scanned before. scan_source sends USB to a
 * background thread and runs other types in place, while start_auto_scan stores the consent before
 * its thread starts. Both threads open their own Database and announce their end by an event.
 */
#include "indexer/scheduler.h"


#include "base/background.h"
#include "base/local_time.h"
#include "base/error_report.h"
#include "db/settings.h"
#include "indexer/drive_list.h"
#include "indexer/scan_state.h"
#include "platform/data_dir.h"
#include "platform/drive_table.h"

namespace kolvanet {

namespace {

void write_json_field(JsonWriter& w, const ScanComplete& s) {
  w.begin_object();
  w.key("count");
  w.number(static_cast<uint64_t>(s.count));
  if (s.error) {  // the error is only sent when there is one
    w.key("error");
    w.string(*s.error);
  }
  w.end_object();
}

// The root of a drive source when the drive table lists it with the wanted kind.
std::optional<std::filesystem::path> root_of(const std::string& name, DriveKind wanted) {
  auto letter = drive_letter_of(name);
  if (!letter) return std::nullopt;
  auto drive = find_drive(current_drives(), *letter);
  if (!drive || drive->kind != wanted) return std::nullopt;
  std::error_code ec;
  // The drive table can list a root that is not a directory at the moment; such a source counts as
  // absent.
  if (!std::filesystem::is_directory(drive->root, ec)) return std::nullopt;
  return drive->root;
}

ScanContext context(Database& db, const std::filesystem::path& root, const std::string& source,
                    SourceType source_type, ScanThumbnails& thumbs) {
  return ScanContext{db, root, source, std::string(wire_name(source_type)), thumbs, default_file_walker()};
}

}  // namespace

// The character after the letter takes three bytes in UTF-8, so a matching name is four bytes
// long. "e盘" passes the length and suffix checks, is raised to 'E' and returned, while "A盘" fails
// the range C to Z.
std::optional<char> drive_letter_of(const std::string& name) {
  static const std::string kPan = "盘";
  if (name.size() != 1 + kPan.size() || name.compare(1, kPan.size(), kPan) != 0) return std::nullopt;
  char c = name[0];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c < 'C' || c > 'Z') return std::nullopt;
  return c;
}

// A failed write is swallowed, so that the scan that follows still runs.
void record_scan_time(Database& db, const std::string& name) {
  try {
    settings::put(db, "last_scan_" + name, now_local_text());
  } catch (const std::exception&) {
  }
}

bool has_scan_record(Database& db, const std::string& name) {
  return settings::get(db, "last_scan_" + name).has_value();
}

// Without a stored consent, a catalogue that already holds files counts as consent; a count that
// fails counts as none.
bool has_auto_scan_consent(Database& db) {
  if (settings::get(db, "auto_scan_consent")) return true;
  try {
    auto n = db.conn()->query_int64("SELECT COUNT(*) FROM files");
    return n && *n > 0;
  } catch (const std::exception&) {
    return false;
  }
}

uint64_t auto_scan_drives(const AppHandle& app, Database& db, ScanThumbnails& thumbs,
                          const std::vector<std::string>& drives) {
  uint64_t sum = 0;
  for (const auto& name : drives) {
    auto root = root_of(name, DriveKind::Fixed);
    if (!root) continue;
    // Must be read before record_scan_time writes the same key; otherwise every drive would look
    // scanned and a first scan would run as an incremental one.
    bool before = has_scan_record(db, name);
    record_scan_time(db, name);
    auto ctx = context(db, *root, name, SourceType::Local, thumbs);
    try {
      sum += before ? rescan_directory(ctx) : scan_directory(ctx, app);
    } catch (const std::exception& e) {
      // A failing drive adds nothing to the sum, and the loop goes on with the next one.
      report_error("[scheduler] " + name + ": " + e.what());
    }
  }
  try {
    settings::put(db, "last_scan_local", now_local_text());
  } catch (const std::exception&) {
  }
  return sum;
}

uint64_t scan_source_now(const AppHandle& app, Database& db, ScanThumbnails& thumbs, const std::string& source_type,
                         const std::optional<std::string>& source_name) {
  const std::optional<SourceType> type = parse_source_type(source_type);
  if (type == SourceType::Usb) {
    // Clears a stop request left by a drive that went away earlier; the new scan is given this
    // same flag below and would otherwise see it set.
    scan_state(app).abort = false;
    if (!source_name) return 0;
    auto root = root_of(*source_name, DriveKind::Removable);
    if (!root) return 0;
    bool before = has_scan_record(db, *source_name);
    record_scan_time(db, *source_name);
    auto ctx = context(db, *root, *source_name, SourceType::Usb, thumbs);
    ctx.abort = &scan_state(app).abort;
    try {
      return before ? rescan_directory(ctx) : scan_directory(ctx, app);
    } catch (const std::exception& e) {
      report_error("[scheduler] USB " + *source_name + (before ? " incr: " : ": ") + e.what());
      return 0;
    }
  }
  if (type == SourceType::Local) {
    if (!source_name) return auto_scan_drives(app, db, thumbs, drive_letters_of(detect_drives()));
    auto root = root_of(*source_name, DriveKind::Fixed);
    if (!root) return 0;
    // A named local drive gets a full scan even when it has a scan record, unlike the drives of
    // auto_scan_drives.
    record_scan_time(db, *source_name);
    try {
      return scan_directory(context(db, *root, *source_name, SourceType::Local, thumbs), app);
    } catch (const std::exception& e) {
      report_error("[scheduler] local " + *source_name + " full: " + e.what());
      return 0;
    }
  }
  // Nothing is scanned for these types; the time is stored under the source type, not the source
  // name.
  if (type == SourceType::Cloud || type == SourceType::Phone) record_scan_time(db, source_type);
  return 0;
}

int64_t scan_source(const AppHandle& app, Database& db, std::shared_ptr<ScanThumbnails> thumbs,
                    const std::string& source_type, const std::optional<std::string>& source_name) {
  if (parse_source_type(source_type) != SourceType::Usb)
    return static_cast<int64_t>(scan_source_now(app, db, *thumbs, source_type, source_name));
  // Counted before this returns, so a caller that waits for background work sees the scan.
  start_background("scheduler", "usb scan", [app, thumbs, name = source_name] {
    scan_state(app).busy = true;
    uint64_t count = 0;
    try {
      // The thread can outlive the caller's Database reference, so it opens its own; the captured
      // shared pointer keeps the thumbnails alive.
      auto own = Database::open(data_dir());
      count = scan_source_now(app, *own, *thumbs, std::string(wire_name(SourceType::Usb)), name);
    } catch (const std::exception&) {
      count = 0;
    }
    app.emit("usb-scan:done", UsbScanDone{count});
    scan_state(app).busy = false;
  });
  return 0;
}

void start_auto_scan(const AppHandle& app, Database& db, std::shared_ptr<ScanThumbnails> thumbs,
                     const std::vector<std::string>& drives) {
  {
    // The lock ends with this block, before the background thread starts writing through its own
    // Database.
    auto w = db.write_lock();
    w->execute("INSERT OR REPLACE INTO key_value (key, value) VALUES ('auto_scan_consent', 'true')");
  }
  start_background("scheduler", "auto scan", [app, thumbs, drives] {
    ScanComplete done;
    try {
      auto own = Database::open(data_dir());
      done.count = auto_scan_drives(app, *own, *thumbs, drives);
    } catch (const std::exception& e) {
      // An exception from one drive's scan is caught in auto_scan_drives and does not arrive here;
      // a failure to open the Database does.
      done.error = e.what();
    }
    JsonWriter w;
    write_json_field(w, done);
    app.emit_json("scan:complete", w.take());
  });
}

}  // namespace kolvanet
