// Commands that exist only in test builds (KOLVANET_TEST_BRIDGE), for end-to-end tests of the shell.
#if KOLVANET_TEST_BRIDGE
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "commands/dispatcher.h"
#include "commands/registry.h"

namespace kolvanet {

namespace {

struct TestProgress {
  uint32_t step;
  uint32_t steps;
  KV_FIELDS(step, steps)
};

// Releases handed out by test_release and taken by test_hold_with_progress, one per hold.
struct Releases {
  std::mutex mutex;
  std::condition_variable given;
  int count = 0;
};
Releases& releases() {
  static Releases r;
  return r;
}

}  // namespace

void register_test_commands(CommandTable& t) {
  // A long synchronous command: sleeps `count` times `limit` milliseconds, emitting "test:progress"
  // after each sleep; answers the number of steps.
  t.add(
      "test_sleep_with_progress",
      [](AppHandle app, uint32_t count, uint32_t limit) {
        for (uint32_t i = 1; i <= count; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(limit));
          app.emit("test:progress", TestProgress{i, count});
        }
        return count;
      },
      App{}, Arg<uint32_t>{"count"}, Arg<uint32_t>{"limit"});
  // A long synchronous command that a test ends when it chooses, so that no timing decides what the
  // test sees: emits "test:progress" step 1, holds the command thread until test_release is called,
  // then emits the remaining steps and answers `count`.
  t.add(
      "test_hold_with_progress",
      [](AppHandle app, uint32_t count) {
        app.emit("test:progress", TestProgress{1, count});
        {
          Releases& r = releases();
          std::unique_lock lock(r.mutex);
          r.given.wait(lock, [&] { return r.count > 0; });
          --r.count;
        }
        for (uint32_t i = 2; i <= count; ++i) app.emit("test:progress", TestProgress{i, count});
        return count;
      },
      App{}, Arg<uint32_t>{"count"});
  // Lets one test_hold_with_progress go on; runs on the async pool, beside a held command.
  t.add_async("test_release", [] {
    Releases& r = releases();
    {
      std::lock_guard lock(r.mutex);
      ++r.count;
    }
    r.given.notify_all();
  });
  // Emits one event whose payload is the given text, then answers it.
  t.add(
      "test_emit_text",
      [](AppHandle app, std::string content) {
        app.emit("test:text", content);
        return content;
      },
      App{}, Arg<std::string>{"content"});
}

}  // namespace kolvanet
#endif
