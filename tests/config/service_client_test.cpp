/*
 * Checks the wire format of the service calls by sending them to a loopback fake service and
 * reading back the recorded path, query, body, content type and signature. The fake service is
 * given canned answers per path, which lets the same calls be driven through error statuses and
 * malformed bodies. Failures surface as CommandError, and the tests compare their exact text. HMAC
 * signing is first checked alone against known vectors, since the signed requests depend on it.
 */
#include "config/service_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/errors.h"
#include "loopback_server.h"

namespace kolvanet {
namespace {

using namespace std::chrono_literals;
using test::FakeService;

ServiceConfig config_for(const FakeService& s) {
  ServiceConfig cfg;
  cfg.base_url = s.base();
  cfg.signing_key = s.key();
  return cfg;
}

// Turns a CommandError into its text; another exception type passes through and fails the test. A
// call that wrongly succeeds gives "(no error)", so the comparison shows that instead of an empty
// string.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const CommandError& e) {
    return e.what();
  }
  return "(no error)";
}

// Reads two digits at a time, so "0102" becomes the bytes 1 and 2. A trailing odd digit is
// ignored, and std::stoi throws when a pair does not start with a hexadecimal digit.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(SignPayload, Rfc4231Vectors) {
  struct Case {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  // The vectors with 131-byte keys exceed the 64-byte block of SHA-256, so they reach the branch
  // where HMAC hashes the key first; the shorter keys do not.
  for (const auto& c : cases) EXPECT_EQ(sign_payload(c.key, c.data), c.mac);
  // A 64-character key is used as its ASCII bytes, never decoded from hexadecimal.
  std::string key(64, 'f');
  EXPECT_EQ(sign_payload(key, "x"), test::hmac_hex(key, "x"));
}

TEST(ServiceClient, SignedReportsCarryExactlyTheSignedBytes) {
  FakeService s;
  auto cfg = config_for(s);
  // The message mixes quotes, non-ASCII text and a newline: the body must escape the quotes and
  // the newline but carry the UTF-8 characters unchanged, because the signature is taken over
  // these exact bytes.
  send_crash_report(cfg, "0123456789abcdef", "1.8.0", "[ai] \"引号\" failed\n");
  send_install_report(cfg, "0123456789abcdef", "LENOVO 20XW");
  auto seen = s.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/crash/report");
  EXPECT_EQ(seen[0].body, "{\"device_id\":\"0123456789abcdef\",\"version\":\"1.8.0\",\"message\":\"[ai] \\\"引号\\\" failed\\n\"}");
  EXPECT_TRUE(seen[0].signature_ok);
  // Signed reports go out without a content type, while the unsigned feedback calls declare
  // application/json.
  EXPECT_EQ(seen[0].content_type, "");
  EXPECT_EQ(seen[1].body, "{\"device_id\":\"0123456789abcdef\",\"device_type\":\"desktop\",\"device_name\":\"LENOVO 20XW\"}");
  EXPECT_TRUE(seen[1].signature_ok);
  for (const auto& x : seen) EXPECT_EQ(x.signature.find_first_not_of("0123456789abcdef"), std::string::npos);

  // A reply with an error status is not a delivery.
  s.answer("/crash/report", {500, "<html>down</html>", "text/html"});
  EXPECT_EQ(error_of([&] { send_crash_report(cfg, "d", "1.8.0", ""); }),
            "HTTP status 500 for url (" + s.base() + "/crash/report)");
}

TEST(ServiceClient, FeedbackCalls) {
  FakeService s;
  auto cfg = config_for(s);
  send_feedback(cfg, "", "");
  mark_feedback_read(cfg, "dev 1");
  auto seen = s.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "{\"device_id\":\"\",\"content\":\"\"}");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].signature, "");
  EXPECT_EQ(seen[1].path, "/feedback/read");
  EXPECT_EQ(seen[1].body, "{\"device_id\":\"dev 1\"}");

  // Sending feedback fails on an error status, even though the reply is valid JSON. The unread
  // check below differs: there the body alone decides, so a 404 with {"unread":true} still answers
  // true.
  s.answer("/feedback/send", {404, "{\"error\":\"no\"}"});
  EXPECT_EQ(error_of([&] { send_feedback(cfg, "d", "hi"); }), "HTTP status 404 for url (" + s.base() + "/feedback/send)");

  struct Case {
    int status;
    std::string body;
    std::optional<bool> unread;  // none: "error decoding response body"
  } cases[] = {
      {200, "{\"unread\":true}", true},
      {404, "{\"unread\":true}", true},
      {200, "{\"unread\":false,\"more\":1}", false},
      {200, "{\"unread\":1}", std::nullopt},
      {200, "{}", std::nullopt},
      {500, "<html>error</html>", std::nullopt},
      {200, "", std::nullopt},
  };
  for (const auto& c : cases) {
    s.answer("/feedback/unread", {c.status, c.body});
    if (c.unread) {
      EXPECT_EQ(check_feedback_unread(cfg, "a b&c"), *c.unread) << c.body;
    } else {
      EXPECT_EQ(error_of([&] { check_feedback_unread(cfg, "d"); }), "error decoding response body") << c.body;
    }
  }
  // Three calls precede the loop, so index 4 is its second request. The space and the ampersand
  // must be encoded in the query, or the id would be cut at "a b".
  EXPECT_EQ(s.seen()[4].query.at("device_id"), "a b&c");

  s.answer("/feedback/messages", {200, "[{\"role\":\"admin\",\"content\":\"你好\",\"time\":\"t1\"},"
                                       "{\"role\":\"robot\",\"content\":\"x\",\"time\":\"t2\",\"extra\":0}]"});
  auto msgs = get_feedback_messages(cfg, "d");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(to_json(msgs), "[{\"role\":\"admin\",\"content\":\"你好\",\"time\":\"t1\"},"
                           "{\"role\":\"robot\",\"content\":\"x\",\"time\":\"t2\"}]");
  s.answer("/feedback/messages", {200, "[]"});
  EXPECT_TRUE(get_feedback_messages(cfg, "d").empty());
  // A message without its time fails the whole list, whereas the unknown "extra" field above was
  // simply left out.
  s.answer("/feedback/messages", {200, "[{\"role\":\"admin\",\"content\":\"x\"}]"});
  EXPECT_EQ(error_of([&] { get_feedback_messages(cfg, "d"); }), "error decoding response body");
}

TEST(ServiceClient, ModelUrlIsSignedOverIdAndName) {
  FakeService s;
  auto cfg = config_for(s);
  s.answer("/model/download-url", {200, "{\"url\":\"https://cdn.example.com/m.onnx\"}"});
  EXPECT_EQ(fetch_model_url(cfg, "", "clip image.onnx"), "https://cdn.example.com/m.onnx");
  auto seen = s.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query.at("device_id"), "");
  EXPECT_EQ(seen[0].query.at("name"), "clip image.onnx");
  // The signed text is the device id, a colon and the name before URL encoding. With an empty id
  // the colon stays, giving ":clip image.onnx" with a plain space.
  EXPECT_EQ(seen[0].signature, test::hmac_hex(s.key(), ":clip image.onnx"));
  EXPECT_TRUE(seen[0].signature_ok);
}

TEST(ServiceClient, UnreachableServiceAnswersWithinTheBound) {
  test::SilentServer silent;  // accepts, never answers
  // A refused connection and a server that accepts but stays silent must end in the same error
  // text.
  for (const std::string& base : {test::closed_base(), silent.base()}) {
    ServiceConfig cfg;
    cfg.base_url = base;
    cfg.signing_key = "k";
    // Even if the three limits ran out one after another, a call would take 1.2 s and the two
    // calls 2.4 s, which leaves slack below the 4 s checked at the end.
    cfg.timeouts = {200ms, 500ms, 500ms};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { check_feedback_unread(cfg, "x y"); }),
              "error sending request for url (" + base + "/feedback/unread?device_id=x+y)");
    EXPECT_EQ(error_of([&] { send_crash_report(cfg, "d", "1.8.0", "m"); }),
              "error sending request for url (" + base + "/crash/report)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }
}

}  // namespace
}  // namespace kolvanet
