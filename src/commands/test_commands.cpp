// Commands that exist only in test builds (KOLVANET_TEST_BRIDGE), for end-to-end tests of the shell.
#if KOLVANET_TEST_BRIDGE
#include <chrono>
#include <thread>

#include "app/dispatcher.h"
#include "commands/registry.h"

namespace kolvanet {

namespace {

struct TestProgress {
  uint32_t step;
  uint32_t steps;
  KV_FIELDS(step, steps)
};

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
