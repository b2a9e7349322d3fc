/*
 * Runs the privacy, update and device or feedback commands through a dispatcher over a temporary
 * database, comparing replies as exact JSON text. Tests check stored state through the settings
 * table and outgoing requests through a loopback service that records them. Each test gets its own
 * database, so none sees settings left by another. Within a test the order of calls matters, since
 * later replies depend on earlier writes.
 */
#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "config/error_reporter.h"
#include "db/database.h"
#include "db/settings.h"
#include "loopback_server.h"
#include "test_util.h"

namespace kolvanet {
namespace {

using namespace std::chrono_literals;

// The directory is declared before the database because its path is needed to open it; destruction
// runs in reverse, so the directory goes last.
struct Commands : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<Database> db{Database::open(dir.path())};
  std::unique_ptr<Dispatcher> dispatcher;

  void SetUp() override {
    auto core = std::make_shared<AppCore>();
    core->state.put<Database>(db);
    dispatcher = std::make_unique<Dispatcher>(command_table(), AppHandle(core));
  }
  // The reply's JSON, or "ERR:" + the failure text's JSON.
  std::string call(std::string_view name, std::string_view args = "{}") {
    std::string out;
    bool known = dispatcher->invoke_inline(name, CallArgs::parse(args), [&](bool ok, std::string json) {
      out = ok ? json : "ERR:" + json;
    });
    EXPECT_TRUE(known) << name;
    return out;
  }
  void put(const char* key, const char* value) { settings::put(*db, key, value); }
};

TEST_F(Commands, PrivacyAgreement) {
  EXPECT_EQ(call("get_privacy_agreed"), "false");
  EXPECT_EQ(call("set_privacy_agreed"), "null");
  EXPECT_EQ(call("set_privacy_agreed"), "null");
  EXPECT_EQ(call("get_privacy_agreed"), "true");
  // Agreeing twice must leave a single row.
  EXPECT_EQ(db->conn()->query_int64("SELECT COUNT(*) FROM key_value WHERE key = 'privacy_agreed'"), 1);
  // Only the exact text 1 counts as agreement; near matches, even with a space, do not.
  for (const char* v : {"true", "01", " 1", "1 "}) {
    put("privacy_agreed", v);
    EXPECT_EQ(call("get_privacy_agreed"), "false") << v;
  }
  // Here the value is given as an SQL integer instead of text, and must still read as agreed.
  db->write_lock()->execute("INSERT OR REPLACE INTO key_value (key, value) VALUES ('privacy_agreed', 1)");
  EXPECT_EQ(call("get_privacy_agreed"), "true");
}

TEST_F(Commands, UpdateState) {
  EXPECT_EQ(call("get_update_state"), R"({"latest":null,"ignored":null})");
  EXPECT_EQ(call("mark_update_ignored"), "null");  // nothing to copy: writes nothing
  EXPECT_EQ(call("get_update_state"), R"({"latest":null,"ignored":null})");
  EXPECT_EQ(call("set_update_available", R"({"version":""})"), "null");
  // An empty version is a stored value, unlike null, so it is copied and ignored becomes an empty
  // string.
  EXPECT_EQ(call("mark_update_ignored"), "null");
  EXPECT_EQ(call("get_update_state"), R"({"latest":"","ignored":""})");
  EXPECT_EQ(call("set_update_available", R"({"version":"1.9.1"})"), "null");
  EXPECT_EQ(call("get_update_state"), R"({"latest":"1.9.1","ignored":""})");
  EXPECT_NE(call("set_update_available", R"({"version":3})").find("invalid args `version`"), std::string::npos);
}

TEST_F(Commands, DeviceIdentityFeedsTheServiceCalls) {
  test::FakeService s;
  put("service_base_url", (s.base() + "/").c_str());  // a trailing slash is dropped
  put("request_signing_key", s.key().c_str());
  EXPECT_EQ(call("get_device_id"), R"("")");
  EXPECT_EQ(call("init_device_info"), "null");
  auto id = settings::get(*db, "device_id");
  ASSERT_TRUE(id);
  EXPECT_EQ(call("get_device_id"), "\"" + *id + "\"");
  EXPECT_EQ(id->size(), 16u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(settings::get(*db, "device_name"));
  // The install report is sent apart from the command's reply, so the recorded requests are read
  // only once the reporter is idle.
  ASSERT_TRUE(error_reporter().wait_idle(10s));
  auto seen = s.seen();
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/install/report");
  EXPECT_TRUE(seen[0].signature_ok);
  EXPECT_NE(seen[0].body.find("\"device_id\":\"" + *id + "\""), std::string::npos);

  // The page's deviceId is decoded but the stored one is sent.
  s.answer("/feedback/unread", {200, R"({"unread":true})"});
  s.answer("/feedback/messages", {200, R"([{"role":"admin","content":"hi","time":"t"}])"});
  EXPECT_EQ(call("send_feedback", R"({"deviceId":"forged","content":"你好"})"), "null");
  EXPECT_EQ(call("mark_feedback_read", R"({"deviceId":"forged"})"), "null");
  EXPECT_EQ(call("check_feedback_unread", R"({"deviceId":"forged"})"), "true");
  EXPECT_EQ(call("get_feedback_messages", R"({"deviceId":"forged"})"), R"([{"role":"admin","content":"hi","time":"t"}])");
  seen = s.seen();
  // One install report plus four feedback calls. The first two feedback calls carry the id in the
  // body, the last two in the query.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].body, "{\"device_id\":\"" + *id + "\",\"content\":\"你好\"}");
  EXPECT_EQ(seen[2].body, "{\"device_id\":\"" + *id + "\"}");
  EXPECT_EQ(seen[3].query.at("device_id"), *id);
  EXPECT_EQ(seen[4].query.at("device_id"), *id);
  // Although its value is not sent on, deviceId remains a required argument.
  EXPECT_NE(call("send_feedback", R"({"content":"x"})").find("invalid args `deviceId`"), std::string::npos);

  // A 503 becomes a failure text with the status and URL; the body, busy, does not appear in it.
  s.answer("/feedback/send", {503, "busy"});
  EXPECT_EQ(call("send_feedback", R"({"deviceId":"","content":"x"})"),
            "ERR:\"HTTP status 503 for url (" + s.base() + "/feedback/send)\"");
}

}  // namespace
}  // namespace kolvanet
