/*
 * Drives the bridge with the JSON messages a page would send and checks the replies. Names with
 * the "plugin:" prefix go through the capability check and on to the shell facilities, while other
 * names go straight to the dispatcher. The fixture builds a context, a dispatcher with one command
 * and a router, and replaces the link opener with one that records addresses. Replies may arrive
 * later, so send() turns the GLib main loop until one comes.
 */
#include "shell/bridge_router.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "shell/assets.h"
#include "shell/facilities.h"

namespace kolvanet {
namespace {

const CommandTable& table() {
  // Built on first use and kept until the program ends, so it outlives each dispatcher made from
  // it.
  static const CommandTable t = [] {
    CommandTable t;
    t.add("echo_text", [](std::string s) { return s; }, Arg<std::string>{"name"});
    return t;
  }();
  return t;
}

struct Reply {
  bool ok;
  std::string json;
};

class Router : public ::testing::Test {
 protected:
  Router()
      : context_(build_app_context(embedded_assets(), {"https://svc.example.com", "KEY"})),
        dispatcher_(table(), AppHandle(std::make_shared<AppCore>())),
        router_(dispatcher_, context_) {
    // Stands in for opening a browser: it notes the address and reports success.
    add_shell_facilities(router_, [this](const std::string& url, std::string*) {
      opened_.push_back(url);
      return true;
    });
  }

  // Sends one page message and runs the main loop until it is answered.
  Reply send(const std::string& message, CallOrigin origin = {}) {
    std::mutex m;
    std::optional<Reply> got;
    // The lock allows for a reply given on another thread than the one waiting.
    router_.call_message(origin, message, [&](bool ok, std::string json) {
      std::lock_guard lock(m);
      got = Reply{ok, std::move(json)};
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        // The inner scope releases the lock before the main loop is turned. The callback may run
        // inside that iteration and takes the same mutex, so holding it would deadlock.
        std::lock_guard lock(m);
        if (got) return *got;
      }
      if (std::chrono::steady_clock::now() > until) return {false, "timeout"};
      // FALSE keeps the iteration from blocking, so the ten-second limit is still checked when no
      // event arrives.
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);
    }
  }

  // Members are initialised in this order, and router_ is built from the two before it.
  AppContext context_;
  Dispatcher dispatcher_;
  BridgeRouter router_;
  std::vector<std::string> opened_;
};

TEST_F(Router, OwnCommandsGoToTheDispatcherUnchecked) {
  auto r = send(R"({"cmd":"echo_text","args":{"name":"x\u2028y"}})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "\"x\\u2028y\"");
  // The same call from another window and a remote origin still works, since origin is not checked
  // for these commands.
  r = send(R"({"cmd":"echo_text","args":{"name":"z"}})", CallOrigin{"other", false});
  EXPECT_TRUE(r.ok);
}

TEST_F(Router, UnknownAndMalformedCallsAreAnswered) {
  auto r = send(R"({"cmd":"Echo_text","args":{}})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, "\"Command Echo_text not found\"");
  // Leaving out "args" is not malformed; it fails later, as a missing argument.
  r = send(R"({"cmd":"echo_text"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, "\"invalid args `name` for command `echo_text`: command echo_text missing required key name\"");
  for (const char* bad : {"", "[]", "{\"cmd\":3}", "not json"}) {
    r = send(bad);
    EXPECT_FALSE(r.ok) << bad;
    EXPECT_EQ(r.json, "\"bridge: malformed call\"") << bad;
  }
}

TEST_F(Router, FacilityCommandsPassTheCapabilityCheckFirst) {
  auto r = send(R"({"cmd":"plugin:window|minimize"})");
  EXPECT_EQ(r.json, "\"Command plugin:window|minimize not allowed by ACL\"");
  r = send(R"({"cmd":"plugin:app|version"})", CallOrigin{"main", false});
  EXPECT_EQ(r.json, "\"Command plugin:app|version not allowed by ACL\"");
  r = send(R"({"cmd":"plugin:app|version"})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "\"1.8.0\"");
  // This one passes the capability check but has nothing to carry it out, hence the different
  // message.
  r = send(R"({"cmd":"plugin:menu|new"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, "\"plugin:menu|new is not available\"");
}

TEST_F(Router, OpenLinkOpensOnlyTheAllowedPages) {
  auto r = send(R"({"cmd":"plugin:opener|open_url","args":{"url":"https://svc.example.com/terms.html"}})");
  EXPECT_TRUE(r.ok);
  r = send(R"({"cmd":"plugin:opener|open_url","args":{"url":"http://svc.example.com/terms.html"}})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, "\"Not allowed to open url http://svc.example.com/terms.html\"");
  r = send(R"({"cmd":"plugin:opener|open_url","args":{}})");
  EXPECT_FALSE(r.ok);
  // A single entry shows that the refused calls never reached the opener.
  EXPECT_EQ(opened_, std::vector<std::string>{"https://svc.example.com/terms.html"});
}

TEST_F(Router, UpdaterAnswersThroughItsInstalledHandler) {
  auto r = send(R"({"cmd":"plugin:updater|check"})");
  EXPECT_FALSE(r.ok);
  // The handler gets the command name without its "plugin:updater|" prefix.
  set_updater_handler([](std::string_view cmd, const nlohmann::json&, ReplyFn reply) {
    reply(true, "\"" + std::string(cmd) + "\"");
  });
  r = send(R"({"cmd":"plugin:updater|download_and_install"})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "\"download_and_install\"");
  // The handler is set outside the fixture, so it is removed here to keep it from leaking into
  // later tests.
  set_updater_handler(nullptr);
}

// The payload is inserted as ready JSON, and an empty one becomes null so that the envelope stays
// valid.
TEST(ReplyEnvelope, WrapsResultsAndErrors) {
  EXPECT_EQ(reply_envelope(true, "[1]"), R"({"ok":true,"value":[1]})");
  EXPECT_EQ(reply_envelope(false, "\"e\""), R"({"ok":false,"value":"e"})");
  EXPECT_EQ(reply_envelope(true, ""), R"({"ok":true,"value":null})");
}

}  // namespace
}  // namespace kolvanet
