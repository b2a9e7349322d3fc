#pragma once
// Where the application's events go: every window of the shell (and, in test builds, the loopback
// test bridge). Each consumer gets every event; consumers hand the delivery to the main loop.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.h"

namespace kolvanet {

class EventHub : public EventSink {
 public:
  using Consumer = std::function<void(std::string_view name, const std::string& payload)>;
  // Answers an id for remove().
  int add(Consumer consumer);
  void remove(int id);
  void deliver(std::string_view name, const std::string& payload) override;

 private:
  std::mutex mutex_;
  int next_ = 1;
  std::vector<std::pair<int, Consumer>> consumers_;
};

// A JavaScript string literal holding the text: quotes, backslashes, control characters and
// U+2028/U+2029 escaped, bytes that are not UTF-8 replaced by U+FFFD.
std::string js_string_literal(std::string_view text);

// The script that hands one event to the page's bridge (the payload travels as text and is parsed
// by the page, so no payload can break out of the call).
std::string event_delivery_script(std::string_view name, const std::string& payload);

}  // namespace kolvanet
