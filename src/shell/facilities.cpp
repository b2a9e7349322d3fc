/*
 * Registers the facility commands that need no window, each as a handler that answers through its
 * reply function with JSON text. The identity strings are copied at registration, while the
 * updater handler is looked up at each call under a mutex, so it may be installed before or after
 * registration.
 */
#include "shell/facilities.h"

#include <gio/gio.h>

#include <mutex>

#include "base/json_writer.h"

namespace kolvanet {

namespace {

std::mutex g_updater_mutex;
UpdaterHandler g_updater;

}  // namespace

bool open_with_system(const std::string& url, std::string* error) {
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) return true;
  if (error) *error = err ? err->message : "cannot open the address";
  if (err) g_error_free(err);
  return false;
}

void set_updater_handler(UpdaterHandler handler) {
  std::lock_guard lock(g_updater_mutex);
  g_updater = std::move(handler);
}

void add_shell_facilities(BridgeRouter& router, UrlOpener opener) {
  const AppContext& ctx = router.context();
  auto answer = [](std::string value) {
    return [value = std::move(value)](const nlohmann::json&, ReplyFn reply) { reply(true, to_json(value)); };
  };
  router.set_facility("plugin:app|name", answer(ctx.identity.product_name));
  router.set_facility("plugin:app|version", answer(ctx.identity.version));
  router.set_facility("plugin:app|identifier", answer(ctx.identity.identifier));
  router.set_facility("plugin:app|shell_version", answer(KOLVANET_VERSION));
  auto acknowledge = [](const nlohmann::json&, ReplyFn reply) { reply(true, "null"); };
  router.set_facility("plugin:event|listen", acknowledge);
  router.set_facility("plugin:event|unlisten", acknowledge);

  router.set_facility("plugin:opener|open_url", [&ctx, opener](const nlohmann::json& args, ReplyFn reply) {
    // A missing or non-string url becomes an empty string and still goes through the check below.
    // contains comes first because reading an absent key of a const json object is not allowed.
    std::string url = args.is_object() && args.contains("url") && args["url"].is_string() ? args["url"].get<std::string>() : "";
    if (!ctx.open_link_allowed(url)) {
      reply(false, to_json("Not allowed to open url " + url));
      return;
    }
    std::string error;
    if (opener(url, &error)) reply(true, "null");
    else reply(false, to_json(error));
  });

  for (const char* cmd : {"check", "download", "install", "download_and_install"}) {
    router.set_facility(std::string("plugin:updater|") + cmd, [cmd](const nlohmann::json& args, ReplyFn reply) {
      // The handler is copied under the lock and called after its release, so a long updater
      // command does not block set_updater_handler.
      UpdaterHandler handler;
      {
        std::lock_guard lock(g_updater_mutex);
        handler = g_updater;
      }
      if (!handler) {
        reply(false, to_json("the updater is not available"));
        return;
      }
      handler(cmd, args, std::move(reply));
    });
  }
}

}  // namespace kolvanet
