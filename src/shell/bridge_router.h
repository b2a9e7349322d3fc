#pragma once
// Routes the page's calls, whatever transport brought them: facility commands ("plugin:…") pass the
// window's capability check and run on the main loop; every other name goes to the dispatcher, and
// an unknown one is answered "Command {name} not found".
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "shell/app_config.h"

namespace kolvanet {

// Where a call came from: the calling window's label and whether the page is the embedded one.
struct CallOrigin {
  std::string window_label = "main";
  bool local = true;
};

class BridgeRouter {
 public:
  // A facility command's handler; runs on the main loop and answers through reply exactly once.
  using FacilityFn = std::function<void(const nlohmann::json& args, ReplyFn reply)>;

  BridgeRouter(Dispatcher& dispatcher, const AppContext& context);

  // Installs (or replaces) the handler of a facility command.
  void set_facility(const std::string& name, FacilityFn fn);

  // One call: the command's name and its arguments. reply is called exactly once, on any thread.
  void call(const CallOrigin& origin, std::string_view name, CallArgs args, ReplyFn reply);
  // One call as the page sends it: {"cmd": name, "args": {…}}.
  void call_message(const CallOrigin& origin, std::string_view message, ReplyFn reply);

  const AppContext& context() const { return context_; }

 private:
  Dispatcher& dispatcher_;
  const AppContext& context_;
  std::mutex mutex_;
  std::map<std::string, FacilityFn, std::less<>> facilities_;
};

// The page's reply envelope: {"ok":true,"value":<result>} or {"ok":false,"value":"<error text>"}.
std::string reply_envelope(bool ok, const std::string& json);

}  // namespace kolvanet
