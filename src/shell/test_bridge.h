#pragma once
// Test builds only (KOLVANET_TEST_BRIDGE): a loopback HTTP transport to the real back end, so a browser
// driven by tests can load the embedded page and call the dispatcher. It listens on 127.0.0.1 only
// and every call must carry the token drawn for this run.
//
//   GET  /…                       the embedded page (as the window's scheme serves it)
//   POST /__bridge/invoke         {"cmd": name, "args": {…}} with header X-Kolvanet-Token → the reply
//                                 envelope {"ok":…, "value":…}
//   GET  /__bridge/events?token=  server-sent events, one {"event": name, "payload": …} per message
//
// Replies and events pass through the main loop, as they do in the window.
#if KOLVANET_TEST_BRIDGE
#include <functional>
#include <memory>
#include <string>

#include "shell/assets.h"
#include "shell/bridge_router.h"
#include "shell/event_hub.h"

namespace kolvanet {

class TestBridge {
 public:
  TestBridge(BridgeRouter& router, EventHub& events, const AssetTable& assets);
  ~TestBridge();
  // Starts listening on a free port and writes "http://127.0.0.1:PORT\nTOKEN\n" to the file.
  bool start(const std::string& file);
  // Runs a main loop without a window until the page asks to close the window.
  void run_headless(std::function<void()> setup);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kolvanet
#endif
