/*
 * Runs a Dispatcher over a table of small echo commands and compares the JSON text of each reply,
 * so argument decoding, failure texts and result writing are checked together. Most tests go
 * through call(), which builds a fresh AppCore, parses the arguments, invokes the command inline
 * and gathers the outcome in an Answer. The ordering test uses invoke_dispatch instead, where
 * replies are collected under a mutex and awaited. The last two tests leave the dispatcher aside
 * and check event delivery through a recording sink and the JSON writer alone.
 */
#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kolvanet {
namespace {

// The order in KV_FIELDS is the key order the expected texts rely on. An empty taken is written as
// null, not left out.
struct Record {
  std::string file_path;
  std::optional<int64_t> taken;
  std::vector<int> ids;
  KV_FIELDS(file_path, taken, ids)
};

struct Marker {
  int value = 0;
};

// A table of commands that echo what they decoded.
const CommandTable& test_table() {
  // Built once, on first use, and shared by the tests of the process, so a command here must not
  // keep anything from one test to the next.
  static const CommandTable t = [] {
    CommandTable t;
    t.add("echo_text", [](std::string s) { return s; }, Arg<std::string>{"name"});
    t.add("echo_opt_text", [](std::optional<std::string> s) { return s; }, Arg<std::optional<std::string>>{"name"});
    t.add("echo_bool", [](bool b) { return b; }, Arg<bool>{"enabled"});
    t.add("echo_i32", [](int32_t v) { return v; }, Arg<int32_t>{"year"});
    t.add("echo_u32", [](std::optional<uint32_t> v) { return v; }, Arg<std::optional<uint32_t>>{"count"});
    t.add("echo_i64", [](int64_t v) { return v; }, Arg<int64_t>{"id"});
    t.add("echo_u64", [](uint64_t v) { return v; }, Arg<uint64_t>{"limit"});
    t.add("echo_list", [](std::vector<std::string> v) { return v; }, Arg<std::vector<std::string>>{"drives"});
    t.add("echo_ids", [](std::vector<int64_t> v) { return v; }, Arg<std::vector<int64_t>>{"fileIds"});
    t.add("two_keys", [](std::string a, int64_t b) { return a + std::to_string(b); }, Arg<std::string>{"sourceType"},
          Arg<int64_t>{"offset"});
    // With no Arg declared, the payload is never decoded: a bare JSON string or a bytes call
    // succeeds too. A body without a result answers null.
    t.add("no_result", [] {});
    t.add("record", [] { return Record{"/a/\"b\"\u2028", std::nullopt, {1, 2}}; });
    // The return type has to be spelled out, because a body that only throws would otherwise be
    // deduced as void.
    t.add("fails", []() -> int { throw CommandError("删除文件失败: gone"); });
    // The Marker comes from the core's state, not from the JSON: {"name":"n"} with the Marker{7}
    // that call() stores gives "n7".
    t.add("with_state", [](Marker& m, std::string s) { return s + std::to_string(m.value); }, State<Marker>{"db"},
          Arg<std::string>{"name"});
    t.add_async("async_echo", [](int64_t v) { return v; }, Arg<int64_t>{"id"});
    return t;
  }();
  return t;
}

// known is what invoke_inline returned; ok and json are filled by the reply callback, so json
// stays empty when no reply was made.
struct Answer {
  bool known;
  bool ok;
  std::string json;
};

Answer call(std::string_view name, std::string_view args_json, bool bytes = false) {
  auto core = std::make_shared<AppCore>();
  core->state.put(std::make_shared<Marker>(Marker{7}));
  Dispatcher d(test_table(), AppHandle(core));
  CallArgs args = CallArgs::parse(args_json);
  // Set after parsing, so a test can turn any argument text into a bytes call.
  args.is_bytes = bytes;
  Answer a{false, false, ""};
  // The callback writes to a local by reference, so the reply must arrive before invoke_inline
  // returns.
  a.known = d.invoke_inline(name, args, [&](bool ok, std::string json) {
    a.ok = ok;
    a.json = std::move(json);
  });
  return a;
}

// Builds the whole expected reply, quotes included: to_json turns the message into a JSON string,
// just as a failed command answers.
std::string err(std::string_view key, std::string_view name, std::string_view reason) {
  return to_json("invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: " +
                 std::string(reason));
}

TEST(Dispatcher, DecodingTable) {
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    const char* json;  // the reply, or a substring of the failure text
  };
  // The integer rows sit at the edges of their types: 2147483648 is one past the largest i32 and
  // 4294967296 one past the largest u32. A number written with a point or an exponent counts as
  // floating point even if its value is whole, so 3.0 and 3e2 are refused for an i64.
  const Case cases[] = {
      {"echo_text", R"({"name":" x "})", true, R"(" x ")"},
      {"echo_text", R"({"name":null})", false, "invalid type: null, expected a string"},
      {"echo_opt_text", R"({"name":null})", true, "null"},
      {"echo_opt_text", R"({})", true, "null"},
      {"echo_opt_text", R"({"Name":"x"})", true, "null"},
      {"echo_bool", R"({"enabled":true})", true, "true"},
      {"echo_bool", R"({"enabled":1})", false, "expected a boolean"},
      {"echo_bool", R"({"enabled":"true"})", false, "expected a boolean"},
      {"echo_i32", R"({"year":-2147483648})", true, "-2147483648"},
      {"echo_i32", R"({"year":2147483648})", false, "invalid value: integer `2147483648`, expected i32"},
      {"echo_u32", R"({"count":4294967295})", true, "4294967295"},
      {"echo_u32", R"({"count":4294967296})", false, "expected u32"},
      {"echo_u32", R"({"count":null})", true, "null"},
      {"echo_i64", R"({"id":3})", true, "3"},
      {"echo_i64", R"({"id":3.0})", false, "invalid type: floating point"},
      {"echo_i64", R"({"id":3e2})", false, "invalid type: floating point"},
      {"echo_i64", R"({"id":9223372036854775807})", true, "9223372036854775807"},
      {"echo_i64", R"({"id":9223372036854775808})", false, "expected i64"},
      {"echo_u64", R"({"limit":18446744073709551615})", true, "18446744073709551615"},
      {"echo_u64", R"({"limit":-1})", false, "invalid value: integer `-1`, expected u64"},
      {"echo_list", R"({"drives":["C盘","E盘"]})", true, R"(["C盘","E盘"])"},
      {"echo_list", R"({"drives":["C盘",1]})", false, "expected a string"},
      {"echo_ids", R"({"fileIds":[1,-2]})", true, "[1,-2]"},
      {"echo_ids", R"({"fileIds":[1.5]})", false, "floating point"},
      {"two_keys", R"({"offset":5,"sourceType":"usb","extra":[1]})", true, R"("usb5")"},
      {"no_result", R"("not an object")", true, "null"},
      {"with_state", R"({"name":"n"})", true, R"("n7")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    Answer a = call(c.name, c.args);
    // A command whose arguments fail to decode is still known; the failure travels in the reply.
    ASSERT_TRUE(a.known);
    EXPECT_EQ(a.ok, c.ok) << a.json;
    if (c.ok) EXPECT_EQ(a.json, c.json);
    else EXPECT_NE(a.json.find(c.json), std::string::npos) << a.json;
  }
}

TEST(Dispatcher, FailureTextsNameKeyThenCommand) {
  // Both keys are missing here, and the one declared first is named.
  EXPECT_EQ(call("two_keys", "{}").json,
            err("sourceType", "two_keys", "command two_keys missing required key sourceType"));
  EXPECT_EQ(call("two_keys", R"({"sourceType":"usb"})").json,
            err("offset", "two_keys", "command two_keys missing required key offset"));
  // The same optional key may be absent from a JSON object, yet a bytes payload is an error for
  // it.
  EXPECT_EQ(call("echo_opt_text", "{}", /*bytes=*/true).json,
            err("name", "echo_opt_text",
                "command echo_opt_text expected a value for key name but the IPC call used a bytes payload"));
  // A command without JSON arguments accepts anything, bytes included.
  EXPECT_TRUE(call("no_result", "", true).ok);
}

TEST(Dispatcher, UnknownNamesAreNotAnswered) {
  // Names must match exactly: a prefix, another case, a trailing space, the empty name and an
  // overlong one all miss, and the callback is not run.
  for (const char* name : {"echo", "Echo_text", "echo_text ", "", "echo_text_echo_text_echo_text_echo_text_echo"}) {
    Answer a = call(name, "{}");
    EXPECT_FALSE(a.known) << name;
    EXPECT_EQ(a.json, "");
  }
  EXPECT_EQ(unknown_command_text("Search"), "Command Search not found");
}

TEST(Dispatcher, ResultsAndBodyFailures) {
  EXPECT_EQ(call("record", "{}").json, R"({"file_path":"/a/\"b\"\u2028","taken":null,"ids":[1,2]})");
  Answer f = call("fails", "{}");
  EXPECT_FALSE(f.ok);
  EXPECT_EQ(f.json, R"("删除文件失败: gone")");
}

TEST(Dispatcher, SyncCommandsRunInOrderAndAsyncOnThePool) {
  auto core = std::make_shared<AppCore>();
  Dispatcher d(test_table(), AppHandle(core));
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> replies;
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(d.invoke_dispatch("echo_i64", CallArgs::parse("{\"id\":" + std::to_string(i) + "}"),
                                  [&](bool, std::string json) {
                                    std::lock_guard l(m);
                                    replies.push_back(json);
                                    cv.notify_all();
                                  }));
  std::string async_reply;
  // 1.5 is no i64, so decoding fails; an async command reports that through the callback as well,
  // not through the return value.
  ASSERT_TRUE(d.invoke_dispatch("async_echo", CallArgs::parse("{\"id\":1.5}"), [&](bool ok, std::string json) {
    std::lock_guard l(m);
    async_reply = (ok ? "ok:" : "err:") + json;
    cv.notify_all();
  }));
  std::unique_lock l(m);
  // The async reply may come before, between or after the other fifty, so the wait covers both. It
  // also keeps the captured locals alive until the callbacks have filled them.
  cv.wait(l, [&] { return replies.size() == 50 && !async_reply.empty(); });
  for (int i = 0; i < 50; ++i) EXPECT_EQ(replies[i], std::to_string(i));
  EXPECT_NE(async_reply.find("err:\"invalid args `id` for command `async_echo`"), std::string::npos);
}

TEST(Events, NamesAndDelivery) {
  struct Recorder : EventSink {
    std::vector<std::string> got;
    void deliver(std::string_view name, const std::string& payload) override {
      got.push_back(std::string(name) + " " + payload);
    }
  };
  auto core = std::make_shared<AppCore>();
  auto rec = std::make_shared<Recorder>();
  core->events = rec;
  AppHandle app(core);
  app.emit("scan:progress", Record{"x", 5, {}});
  app.emit("usb-scan:done");
  // The space makes this name invalid: the event is dropped without an exception, which leaves
  // three deliveries from four emits.
  app.emit("bad name", 1);
  app.emit("thumbnail:ready/缩略图_1", true);
  ASSERT_EQ(rec->got.size(), 3u);
  EXPECT_EQ(rec->got[0], R"(scan:progress {"file_path":"x","taken":5,"ids":[]})");
  EXPECT_EQ(rec->got[1], "usb-scan:done null");
  EXPECT_EQ(rec->got[2], "thumbnail:ready/缩略图_1 true");
}

TEST(JsonWriter, EscapesAndNumbers) {
  EXPECT_EQ(to_json(std::string("a\x01\n\xff")), "\"a\\u0001\\n\xEF\xBF\xBD\"");
  EXPECT_EQ(to_json(0.5), "0.5");
  // JSON has no infinity, so null stands in for it.
  EXPECT_EQ(to_json(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(to_json(std::vector<std::optional<int>>{1, std::nullopt}), "[1,null]");
}

}  // namespace
}  // namespace kolvanet
