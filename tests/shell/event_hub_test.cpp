/*
 * Checks how events reach the page and other consumers. An event's name and JSON payload are
 * turned into string literals inside a small script, and the hub passes each event to all the
 * consumers registered at that moment.
 */
#include "shell/event_hub.h"

#include <gtest/gtest.h>

namespace kolvanet {
namespace {

TEST(EventScript, TextBecomesASafeScriptLiteral) {
  // The text ends up inside script source, so "<" is escaped to keep "</script>" from closing the
  // element, and an invalid byte becomes U+FFFD. The explicit lengths keep the embedded zero in
  // the string.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\r\t", R"("line\nbreak\r\t")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"</script><script>", R"("\u003c/script>\u003cscript>")"},
      {"E盘", "\"E盘\""},
      {std::string("bad\xff", 4), "\"bad\xEF\xBF\xBD\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(js_string_literal(in), want) << in;
  // The payload travels as a string, not as an object, and the && makes the call do nothing while
  // the page has not defined its receiver.
  EXPECT_EQ(event_delivery_script("scan:progress", "{\"files_found\":3}"),
            R"(window.__kolvanetDeliver&&window.__kolvanetDeliver("scan:progress","{\"files_found\":3}");)");
}

TEST(EventHub, EveryConsumerGetsEveryEventUntilRemoved) {
  EventHub hub;
  std::vector<std::string> a, b;
  int ida = hub.add([&](std::string_view n, const std::string& p) { a.push_back(std::string(n) + "=" + p); });
  hub.add([&](std::string_view n, const std::string& p) { b.push_back(std::string(n) + "=" + p); });
  hub.deliver("x", "1");
  hub.remove(ida);
  hub.deliver("y", "null");
  EXPECT_EQ(a, (std::vector<std::string>{"x=1"}));
  EXPECT_EQ(b, (std::vector<std::string>{"x=1", "y=null"}));
}

}  // namespace
}  // namespace kolvanet
