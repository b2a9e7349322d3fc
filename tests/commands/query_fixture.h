#pragma once
// A small catalogue with files of every source kind, capture dates across years, tags and
// duplicate hashes, and a dispatcher over the real command table with fakes for the Trash, the
// opener, source discovery, the thumbnail cache and the clock.
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai/ai_engine.h"
#include "commands/dispatcher.h"
#include "commands/file_services.h"
#include "db/database.h"
#include "platform/clock.h"
#include "platform/opener_fake.h"
#include "platform/trash_fake.h"
#include "test_util.h"

namespace kolvanet::test {

// Seconds since the epoch of a UTC date and time (the tests run with TZ=UTC).
std::time_t utc(int y, int m, int d, int hh = 12, int mm = 0);

// Runs the test process in UTC so that local dates are predictable.
void use_utc();

class QueryFixture {
 public:
  // files: the fixture rows are inserted when true.
  explicit QueryFixture(bool files = true);
  ~QueryFixture();

  struct Reply {
    bool ok = false;
    std::string json;
  };
  Reply call(std::string_view name, std::string_view args_json = "{}");

  Database& db() { return *db_; }
  // The application the commands run in (its state objects are this fixture's own).
  AppHandle app() const { return AppHandle(core_); }
  // Registers the state objects again in this process (after a test replaced `engine`).
  void rewire();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::shared_ptr<FakeTrash> trash = std::make_shared<FakeTrash>();
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  std::shared_ptr<Clock> clock = std::make_shared<Clock>();
  std::shared_ptr<FileServices> services = std::make_shared<FileServices>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::vector<SourceState> connected;  // what the fake source discovery answers
  std::vector<std::string> removed_thumbnails;
  std::shared_ptr<AiEngine> engine;

 private:
  void wire();
  TempDir dir_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<AppCore> core_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// Inserts the fixture rows (used by the fixture and by the plan tests).
void insert_fixture_rows(Connection& c);

}  // namespace kolvanet::test
