/*
 * Sends each page call down one of two paths and answers through its reply callback. Names outside
 * the facility prefix go straight to the dispatcher; facility names are checked first, then looked
 * up, then queued for the main loop. The mutex guards only the handler map.
 */
#include "shell/bridge_router.h"

#include "base/json_writer.h"
#include "shell/main_loop.h"

namespace kolvanet {

BridgeRouter::BridgeRouter(Dispatcher& dispatcher, const AppContext& context)
    : dispatcher_(dispatcher), context_(context) {}

void BridgeRouter::set_facility(const std::string& name, FacilityFn fn) {
  std::lock_guard lock(mutex_);
  facilities_[name] = std::move(fn);
}

void BridgeRouter::call(const CallOrigin& origin, std::string_view name, CallArgs args, ReplyFn reply) {
  if (!is_facility_command(name)) {
    // The reply is passed as a copy, so it is still usable here when the dispatcher does not know
    // the name.
    if (!dispatcher_.invoke_dispatch(name, std::move(args), reply)) reply(false, to_json(unknown_command_text(name)));
    return;
  }
  if (auto refusal = check_facility_call(*context_.capabilities, name, origin.window_label, origin.local)) {
    reply(false, to_json(*refusal));
    return;
  }
  FacilityFn fn;
  {
    // The handler is copied under the lock and run after its release, so replacing it does not
    // disturb a call already queued.
    std::lock_guard lock(mutex_);
    auto it = facilities_.find(name);
    if (it != facilities_.end()) fn = it->second;
  }
  if (!fn) {
    reply(false, to_json(std::string(name) + " is not available"));
    return;
  }
  post_to_main_loop([fn = std::move(fn), args = std::move(args), reply = std::move(reply)] {
    try {
      fn(args.json, reply);
    } catch (const std::exception& e) {
      reply(false, to_json(std::string_view(e.what())));
    }
  });
}

void BridgeRouter::call_message(const CallOrigin& origin, std::string_view message, ReplyFn reply) {
  // Bad JSON parses to a discarded value, which is not an object, so it gets the malformed reply.
  auto m = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!m.is_object() || !m.contains("cmd") || !m["cmd"].is_string()) {
    reply(false, to_json("bridge: malformed call"));
    return;
  }
  CallArgs args;
  if (auto it = m.find("args"); it != m.end() && !it->is_null()) args.json = std::move(*it);
  call(origin, m["cmd"].get<std::string>(), std::move(args), std::move(reply));
}

std::string reply_envelope(bool ok, const std::string& json) {
  std::string out = ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"value\":";
  out += json.empty() ? "null" : json;
  out += '}';
  return out;
}

}  // namespace kolvanet
