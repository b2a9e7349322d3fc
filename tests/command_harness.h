#pragma once
// Runs commands of the real command table against a catalogue in a temporary data folder and records
// the events they emit.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "db/database.h"
#include "platform/data_dir.h"
#include "platform/data_dir_testing.h"
#include "thumbnail/thumbnail_cache.h"
#include "test_util.h"

namespace kolvanet::test {

struct Reply {
  bool ok = false;
  std::string json;
};

class CommandHarness {
 public:
  CommandHarness() {
    replace_data_dir_for_testing(dir.path());
    db = Database::open(dir.path());
    core = std::make_shared<AppCore>();
    core->state.put<Database>(db);
    core->state.put(std::make_shared<ThumbnailManager>(dir.path() / "thumbnails"));
    sink = std::make_shared<RecordingSink>();
    core->events = sink;
    app = AppHandle(core);
  }

  // Runs one command synchronously on this thread.
  Reply call(std::string_view name, std::string_view args = "{}") {
    Dispatcher d(command_table(), app, 1);
    Reply r;
    bool known = d.invoke_inline(name, CallArgs::parse(args), [&](bool ok, std::string json) {
      r.ok = ok;
      r.json = std::move(json);
    });
    if (!known) r.json = "unknown command";
    return r;
  }

  // Runs SQL on the writing connection.
  void sql(const std::string& statements) { db->write_lock()->exec(statements.c_str()); }

  TempDir dir;
  std::shared_ptr<Database> db;
  std::shared_ptr<AppCore> core;
  std::shared_ptr<RecordingSink> sink;
  AppHandle app;
};

}  // namespace kolvanet::test
