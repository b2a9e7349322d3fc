#pragma once
// The desktop window: a GTK 3 window with a WebKitGTK web view that shows the embedded page from the
// app's own scheme, carries the page's calls to the bridge router and pushes events into the page.
#include <functional>
#include <memory>
#include <string>

#include "shell/bridge_router.h"
#include "shell/event_hub.h"

namespace kolvanet {

// Test builds only: the probe script is run every 200 ms. An answer "shot:NAME" writes a snapshot of
// the page to NAME.png in snapshot_path's folder, prints "kolvanet-test: shot NAME" and probing goes
// on; any other non-empty answer is printed, snapshot to snapshot_path, and the window closes. A
// probe that answers nothing for 60 s closes the window.
struct WindowTestHooks {
  std::string snapshot_path;
  std::string probe_script;
};

class WebWindow {
 public:
  WebWindow(BridgeRouter& router, EventHub& events, const AppContext& context);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  // Creates and shows the main window with its page; answers false when GTK has no display.
  bool create(WindowTestHooks hooks = {});
  // Runs the main loop until the main window closes; setup runs once, on the main thread, when the
  // loop has started.
  void run(std::function<void()> setup);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The address of the page and the test of every address the web view may show.
inline constexpr const char* kAppScheme = "kolvanet";
inline constexpr const char* kAppStartUrl = "kolvanet://app/";
bool is_app_url(std::string_view url);

}  // namespace kolvanet
