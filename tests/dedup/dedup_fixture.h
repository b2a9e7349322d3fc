#pragma once
// A data directory with its catalogue for the duplicate analysis, an event recorder, a collector of
// error reports, and helpers that catalogue real files.
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "base/error_report.h"
#include "dedup/dedup_state.h"
#include "base/local_time.h"
#include "db/database.h"
#include "dedup/dedup_results.h"
#include "platform/data_dir.h"
#include "platform/data_dir_testing.h"
#include "test_util.h"

namespace kolvanet::test {

// Error reports sent while a DedupFixture lives.
inline std::mutex g_reports_mutex;
inline std::vector<std::string> g_reports;
inline void collect_report(std::string message) {
  std::lock_guard lock(g_reports_mutex);
  g_reports.push_back(std::move(message));
}
inline std::vector<std::string> reports() {
  std::lock_guard lock(g_reports_mutex);
  return g_reports;
}

class DedupFixture {
 public:
  DedupFixture() {
    data = dir.path() / "data";
    replace_data_dir_for_testing(data);
    db = Database::open(data);
    core->events = sink;
    core->state.put<Database>(db);
    app = AppHandle(core);
    {
      std::lock_guard lock(g_reports_mutex);
      g_reports.clear();
    }
    set_error_report_sink(collect_report);
  }
  ~DedupFixture() { set_error_report_sink(nullptr); }

  // The fixture application's duplicate state.
  DedupState& state() { return dedup_state(app); }

  // Inserts a row; answers its id.
  int64_t add_row(const std::string& path, int64_t size, const std::string& source = "C盘",
                  const std::string& source_type = "local", const std::string& type = "document",
                  const std::optional<std::string>& modified_at = std::nullopt) {
    auto w = db->write_lock();
    w->execute(
        "INSERT INTO files (file_path, file_name, file_size, file_type, source, source_type, modified_at) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        path, std::filesystem::path(path).filename().string(), size, type, source, source_type, modified_at);
    return w->last_insert_rowid();
  }

  // Writes a file and catalogues it with its size and modification time as a scan would.
  int64_t add_file(const std::filesystem::path& path, const std::string& content, const std::string& source = "C盘",
                   const std::string& source_type = "local") {
    write_file(path, content);
    return add_row(path.string(), static_cast<int64_t>(content.size()), source, source_type, "document",
                   mtime_text(path));
  }

  static std::string mtime_text(const std::filesystem::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return local_time_text(st.st_mtim.tv_sec);
  }

  std::optional<std::string> digest(int64_t id) {
    return db->conn()->query_text("SELECT sha256_hash FROM files WHERE id = ?1", id);
  }

  TempDir dir;
  std::filesystem::path data;
  std::shared_ptr<Database> db;
  std::shared_ptr<AppCore> core = std::make_shared<AppCore>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  AppHandle app;
};

}  // namespace kolvanet::test
