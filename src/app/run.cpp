/*
 * Brings the program up in a fixed order and turns the outcome into an exit code. The application
 * is prepared first, because the service settings come from its database; the app context is then
 * built on a large stack, and events, dispatcher, router and updater are wired before the window's
 * loop takes over. setup_hook is handed to that loop, not called directly. Failures checked before
 * the dispatcher exists return a code, while those checked afterwards leave through end_process.
 * In test bridge builds, environment variables can set the free space, run without a window or
 * request a snapshot.
 */
#include "app/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

#include "base/background.h"
#include "commands/dispatcher.h"
#include "app/setup_hook.h"
#include "config/updater.h"
#include "shell/facilities.h"
#include "db/database.h"
#include "app/startup.h"
#include "shell/app_config.h"
#include "shell/assets.h"
#include "shell/bridge_router.h"
#include "shell/event_hub.h"
#include "shell/web_window.h"
#if KOLVANET_TEST_BRIDGE
#include "shell/test_bridge.h"
#endif

namespace kolvanet {

namespace {

constexpr size_t kConfigurationStack = 8 * 1024 * 1024;

// Runs fn on a thread with an 8 MiB stack and waits for it; answers false when the thread cannot be
// started.
bool run_on_large_stack(std::function<void()> fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kConfigurationStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        (*static_cast<std::function<void()>*>(data))();
        return nullptr;
      },
      &fn);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_setname_np(thread, "build-app-config");
  // The thread uses this frame's fn through a pointer, so the function must not return before it
  // ends. The join also makes everything fn wrote visible to the caller.
  pthread_join(thread, nullptr);
  return true;
}

// The page's updater calls: network work runs on a thread of its own, never on the main loop.
void install_updater(const AppHandle& app) {
  set_updater_handler([app](std::string_view command, const nlohmann::json&, ReplyFn reply) {
    // The job can outlive this call, so the command is copied out of its string_view and the reply
    // is moved into the job.
    start_background("updater", "updater", [app, command = std::string(command), reply = std::move(reply)] {
      try {
        if (command == "check") {
          reply(true, to_json(updater_check(app)));
        } else if (command == "download_and_install") {
          updater_download_and_install(app);
          reply(true, "null");
        } else {
          // An unknown command is answered too, so the page is not left waiting for a reply.
          reply(false, to_json("the updater only checks, or downloads and installs in one step"));
        }
      } catch (const std::exception& e) {
        // A failed check or installation reaches the page as a failed reply carrying the error
        // text, and the exception does not leave the thread.
        reply(false, to_json(std::string_view(e.what())));
      }
    });
  });
}

[[noreturn]] void end_process(int code) {
  // _Exit skips static destructors, exit handlers and stream flushing. Buffered output must be
  // written here, and statics stay intact for threads still running.
  std::fflush(stdout);
  std::fflush(stderr);
  // The background threads are not waited for; they end with the process.
  std::_Exit(code);
}

// A variable set to empty text counts as unset. Without the test bridge the answer is always null,
// so the branches that depend on it are never taken.
const char* test_env(const char* name) {
#if KOLVANET_TEST_BRIDGE
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
#else
  (void)name;
  return nullptr;
#endif
}

int run_application() {
  StartupOptions options;
  if (const char* free = test_env("KOLVANET_TEST_FREE_SPACE")) {
    // Text that does not begin with a number reads as 0, which simulates a full disk.
    uint64_t bytes = std::strtoull(free, nullptr, 10);
    options.free_space = [bytes](const std::filesystem::path&) { return std::optional<uint64_t>(bytes); };
  }
  StartupResult start = prepare_application(options);
  if (start.exit_code != 0) return start.exit_code;

  const ServiceSettings settings = service_settings(*start.core->state.get<Database>());
  std::optional<AppContext> context;
  bool started = run_on_large_stack([&] {
    // An exception must not escape the thread's start function, as that would end the process. It
    // is swallowed here, and the empty context tells the caller that building failed.
    try {
      context = build_app_context(embedded_assets(), settings);
    } catch (...) {
    }
  });
  if (!started) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    return 101;
  }
  if (!context) {
    std::fprintf(stderr, "kolvanet: the generated configuration failed during its creation\n");
    return 101;
  }

  auto events = std::make_shared<EventHub>();
  start.core->events = events;
  AppHandle app(start.core);
  // The dispatcher, router and window live until the process ends.
  auto* dispatcher = new Dispatcher(command_table(), app);
  auto* router = new BridgeRouter(*dispatcher, *context);
  add_shell_facilities(*router);
  install_updater(app);

#if KOLVANET_TEST_BRIDGE
  if (const char* file = test_env("KOLVANET_TEST_BRIDGE_FILE")) {
    auto* bridge = new TestBridge(*router, *events, *context->assets);
    if (!bridge->start(file)) {
      std::fprintf(stderr, "kolvanet: the test bridge cannot start\n");
      end_process(101);
    }
    // A headless run ends the process here and never opens a window; otherwise the bridge stays up
    // beside the window.
    if (test_env("KOLVANET_TEST_HEADLESS")) {
      bridge->run_headless([app] { setup_hook(app); });
      end_process(0);
    }
  }
#endif

  auto* window = new WebWindow(*router, *events, *context);
  WindowTestHooks hooks;
  if (const char* snapshot = test_env("KOLVANET_TEST_SNAPSHOT")) {
    hooks.snapshot_path = snapshot;
    const char* probe = test_env("KOLVANET_TEST_PROBE");
    hooks.probe_script = probe ? probe
                               : "(() => { const e = document.querySelector('[data-testid=\"storage-path\"]');"
                                 " return e ? e.textContent : ''; })()";
  }
  if (!window->create(std::move(hooks))) {
    std::fprintf(stderr, "kolvanet: cannot open the window (no display)\n");
    end_process(101);
  }
  window->run([app] { setup_hook(app); });
  // Does not return, so a normal end of the window loop never gets back to run().
  end_process(0);
}

}  // namespace

// Catches only what is thrown on the calling thread; background jobs have to handle their own
// exceptions.
int run() {
  try {
    return run_application();
  } catch (const std::exception& e) {
    // A state type registered twice, a service that cannot start: nothing to recover.
    std::fprintf(stderr, "kolvanet: %s\n", e.what());
    return 101;
  }
}

}  // namespace kolvanet
