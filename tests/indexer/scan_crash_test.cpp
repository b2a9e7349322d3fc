// A scan killed with SIGKILL at seeded moments: the catalogue stays whole, keeps every row that was
// committed before the kill, keeps the triggers that record its name changes, and the following scan
// of the drive completes it to the exact file count with every index, all of it in the names in
// memory. The scan is the real one (kolvanet-dev runs scan_source in its own process); the moments
// are chosen by progress a reader observes, never by the clock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "db/name_index.h"
#include "db/schema.h"
#include "db/sqlite.h"
#include "indexer/file_scanner.h"
#include "media_fixtures.h"
#include "test_util.h"

extern char** environ;

namespace kolvanet {
namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 20;
constexpr int kFilesPerFolder = 100;
constexpr int kTotal = kFolders * kFilesPerFolder;

// Runs the sqlite3 tool on the catalogue and answers its output.
std::string sqlite_tool(const fs::path& db, const std::string& sql) {
  FILE* p = ::popen(("sqlite3 -batch " + test::quoted(db) + " " + test::quoted(sql) + " 2>&1").c_str(), "r");
  std::string out;
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The catalogue's files rows (id → path) as a read-only reader sees them in one read transaction;
// nothing when the catalogue or its table is not there yet.
std::optional<std::map<int64_t, std::string>> committed_rows(const fs::path& db, int64_t at_least) {
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(c);
    return std::nullopt;
  }
  sqlite3_busy_timeout(c, 5000);
  std::optional<std::map<int64_t, std::string>> rows;
  sqlite3_stmt* count = nullptr;
  sqlite3_stmt* all = nullptr;
  if (sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(c, "SELECT COUNT(*) FROM files", -1, &count, nullptr) == SQLITE_OK &&
      sqlite3_step(count) == SQLITE_ROW && sqlite3_column_int64(count, 0) >= at_least &&
      sqlite3_prepare_v2(c, "SELECT id, file_path FROM files", -1, &all, nullptr) == SQLITE_OK) {
    rows.emplace();
    while (sqlite3_step(all) == SQLITE_ROW)
      (*rows)[sqlite3_column_int64(all, 0)] = reinterpret_cast<const char*>(sqlite3_column_text(all, 1));
  }
  sqlite3_finalize(count);
  sqlite3_finalize(all);
  sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(c);
  return rows;
}

class ScanCrashFixture : public ::testing::Test {
 protected:
  ScanCrashFixture() {
    // Folders and names as people have them: spaces, CJK, percent signs; small files of varied size.
    for (int d = 0; d < kFolders; ++d) {
      const fs::path folder = dir_ / "D" / (d % 2 ? "相册 " : "docs%20 ") / ("folder " + std::to_string(d));
      for (int f = 0; f < kFilesPerFolder; ++f) {
        const std::string name = (f % 3 == 0 ? "照片 " : f % 3 == 1 ? "100% done " : "note_") + std::to_string(f) +
                                 (f % 2 ? ".txt" : ".dat");
        test::write_file(folder / name, std::string(1 + (d * 7 + f) % 300, 'x'));
        expected_.push_back((folder / name).string());
      }
    }
    fs::create_directories(dir_ / "C");
    test::write_drive_map(map_, {{"C", dir_ / "C", "Fixed"}, {"D", dir_ / "D", "Fixed"}});
    std::sort(expected_.begin(), expected_.end());
  }

  // Starts kolvanet-dev scanning every fixed drive into the data directory.
  pid_t start_scan(const fs::path& data) const {
    std::vector<std::string> args = {KOLVANET_DEV_PROGRAM, "--data-dir", data.string(), "invoke", "scan_source",
                                     R"({"sourceType":"local"})"};
    std::vector<std::string> env = {"KOLVANET_DRIVE_MAP=" + map_.string()};
    for (char** e = environ; *e; ++e)
      if (!std::string(*e).starts_with("KOLVANET_DRIVE_MAP=")) env.push_back(*e);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  // The integrity check, then the files rows and the triggers that record their changes for the
  // name search, as the sqlite3 tool reads them.
  static std::string check(const fs::path& db) {
    return sqlite_tool(db,
                       "PRAGMA integrity_check; SELECT (SELECT COUNT(*) FROM files) || ' ' || (SELECT COUNT(*) FROM "
                       "sqlite_master WHERE type = 'trigger')");
  }

  // The rows that the names in memory of a program opening the catalogue now hold.
  static int64_t names_in_memory(const fs::path& data) {
    auto db = Database::open(data);
    if (!name_memory_load(*db)) return -1;
    auto all = name_memory_search(*db->conn(), "", std::nullopt, 0);
    if (!all) return -1;
    int64_t n = 0;
    for (const auto& [type, count] : all->type_counts) n += count;
    return n;
  }

  test::TempDir dir_;
  fs::path map_ = dir_ / "drives.json";
  std::vector<std::string> expected_;
};

// How a kill is timed: after at least `rows` committed rows (-1: as soon as the catalogue file
// appears); with `hold_writes`, the kill comes while this test holds the catalogue's write lock, so
// the scan is stopped between two of its transactions.
struct Moment {
  int64_t rows = -1;
  bool hold_writes = false;
};

// The index list of a catalogue as the sqlite3 tool reads it.
std::string index_list(const fs::path& db) {
  return sqlite_tool(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
}

class ScanCrash : public ScanCrashFixture {
 protected:
  // Kills scans at the moments `next` gives until `wanted` kills landed inside a scan (or twice as
  // many attempts were made), checking after each that the catalogue is whole and kept every row
  // committed before the kill, and that the next scan completes it with every index.
  void run_kills(const std::string& tag, int wanted, const std::function<Moment(int)>& next) {
    std::string all_indexes;
    {
      auto reference = Database::open(dir_ / (tag + "-reference"));
      all_indexes = index_list(dir_ / (tag + "-reference") / "kolvanet.db");
    }
    int kills = 0;
    for (int attempt = 0; kills < wanted && attempt < 2 * wanted; ++attempt) {
      SCOPED_TRACE(tag + " attempt " + std::to_string(attempt));
      const fs::path data = dir_ / (tag + std::to_string(attempt));
      const fs::path db = data / "kolvanet.db";
      const Moment moment = next(attempt);
      const pid_t pid = start_scan(data);
      ASSERT_GT(pid, 0);
      std::map<int64_t, std::string> seen;
      int status = 0;
      bool ended = false;
      for (;;) {
        if (moment.rows < 0 ? fs::exists(db) : false) break;
        if (moment.rows >= 0) {
          if (auto rows = committed_rows(db, moment.rows)) {
            seen = std::move(*rows);
            break;
          }
        }
        // The scan may commit its last rows and end between the look above and this one.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          ended = true;
          break;
        }
        std::this_thread::yield();
      }
      std::unique_ptr<Connection> holder;
      if (!ended && moment.hold_writes) {
        holder = Connection::open(db.string());
        holder->exec("BEGIN IMMEDIATE");
        if (::waitpid(pid, &status, WNOHANG) == pid) ended = true;
      }
      if (ended) {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the scan failed: " << status;
        ASSERT_TRUE(committed_rows(db, kTotal)) << "the scan ended before the moment";
        continue;  // finished before the moment came: not a moment inside it
      }
      ::kill(pid, SIGKILL);
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      holder.reset();
      if (!WIFSIGNALED(status)) continue;  // the scan had already finished: not a moment inside it
      ++kills;

      const auto after = committed_rows(db, 0);
      ASSERT_TRUE(after || seen.empty());
      for (const auto& [id, path] : seen) {
        auto it = after->find(id);
        ASSERT_TRUE(it != after->end()) << "row " << id << " committed before the kill is gone: " << path;
        EXPECT_EQ(it->second, path);
      }
      if (after) {
        EXPECT_EQ(check(db), "ok\n" + std::to_string(after->size()) + " 4\n");
        // Stopped after the scan deferred its indexes and before its last rows: they are missing.
        if (moment.hold_writes && after->size() >= kBulkScanRows + kScanBatchSize && after->size() < static_cast<size_t>(kTotal)) {
          ++deferred_kills_;
          const std::string left = index_list(db);
          for (const auto& index : deferrable_indexes())
            EXPECT_EQ(left.find(index.name + "\n"), std::string::npos) << index.name;
        }
      } else {
        EXPECT_EQ(sqlite_tool(db, "PRAGMA integrity_check"), "ok\n");
      }

      // The next scan (a rescan of a drive whose scan was recorded) completes the catalogue exactly,
      // with every index.
      const pid_t again = start_scan(data);
      ASSERT_GT(again, 0);
      ASSERT_EQ(::waitpid(again, &status, 0), again);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(check(db), "ok\n" + std::to_string(kTotal) + " 4\n");
      EXPECT_EQ(index_list(db), all_indexes);
      EXPECT_EQ(names_in_memory(data), kTotal);
      const auto rows = committed_rows(db, 0);
      ASSERT_TRUE(rows);
      std::vector<std::string> paths;
      for (const auto& [id, path] : *rows) paths.push_back(path);
      std::sort(paths.begin(), paths.end());
      EXPECT_EQ(paths, expected_);
      for (const auto& [id, path] : seen) EXPECT_EQ(rows->at(id), path);  // rows kept their ids
      for (const auto& e : fs::directory_iterator(data))
        EXPECT_FALSE(e.path().filename().string().starts_with("kolvanet.db.corrupt")) << e.path();
      if (HasFailure()) break;
    }
    EXPECT_EQ(kills, wanted);
  }

  int deferred_kills_ = 0;
};

TEST_F(ScanCrash, KilledScansLoseNothingCommittedAndTheNextScanCompletesTheCatalogue) {
  std::mt19937 rng(20261217);
  // The first moment is as early as the catalogue file appears (its creation); the others after a
  // seeded number of committed rows, anywhere before the last batch.
  run_kills("data", 20, [&](int attempt) {
    return Moment{attempt == 0 ? -1 : static_cast<int64_t>(rng() % (kTotal - kScanBatchSize + 1))};
  });
}

// A scan that adds many rows writes them without the secondary indexes and makes those at its end:
// kills while they are missing, and after the last row while they are being made.
TEST_F(ScanCrash, KillsWhileTheIndexesAreDeferredOrBeingMadeLeaveAWholeCatalogue) {
  // Rows after which the indexes are surely dropped (the scan defers them before its next batch).
  constexpr auto kDeferred = static_cast<int64_t>(kBulkScanRows + kScanBatchSize);
  static_assert(kDeferred < kTotal, "the scan defers its indexes before its last batch");
  run_kills("bulk", 8, [&](int attempt) { return Moment{attempt % 2 ? kTotal : kDeferred, true}; });
  std::printf("%d of the kills came while the indexes were deferred\n", deferred_kills_);
}

}  // namespace
}  // namespace kolvanet
