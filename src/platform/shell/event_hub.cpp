/*
 * Passes named events to registered consumers and builds the script that hands an event to a web
 * page. Consumers are kept under a mutex with the ids that add() returns and remove() takes; the
 * script functions share no state with the hub.
 */
#include "platform/shell/event_hub.h"

#include <cstdio>

#include "platform/utf8.h"

namespace kolvanet {

int EventHub::add(Consumer consumer) {
  std::lock_guard lock(mutex_);
  consumers_.emplace_back(next_, std::move(consumer));
  return next_++;
}

void EventHub::remove(int id) {
  std::lock_guard lock(mutex_);
  std::erase_if(consumers_, [id](const auto& c) { return c.first == id; });
}

void EventHub::deliver(std::string_view name, const std::string& payload) {
  // Calls go to a copy, outside the lock, so a consumer may add or remove consumers without
  // deadlock. One removed meanwhile can still get this event.
  std::vector<Consumer> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& c : consumers_) targets.push_back(c.second);
  }
  for (const auto& t : targets) t(name, payload);
}

std::string js_string_literal(std::string_view text) {
  const std::string clean = sanitize_utf8(text);
  std::string out;
  out.reserve(clean.size() + 2);
  out += '"';
  for (size_t i = 0; i < clean.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(clean[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c == 0xE2 && i + 2 < clean.size() && static_cast<unsigned char>(clean[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(clean[i + 2]) == 0xA8 || static_cast<unsigned char>(clean[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(clean[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips the two remaining bytes of this three-byte character; the loop adds the third step.
      i += 2;
    } else if (c == '<') {
      out += "\\u003c";  // harmless in a script, and never forms a closing tag
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// The guard makes the script do nothing while the page has not defined the receiver.
std::string event_delivery_script(std::string_view name, const std::string& payload) {
  return "window.__kolvanetDeliver&&window.__kolvanetDeliver(" + js_string_literal(name) + "," +
         js_string_literal(payload) + ");";
}

}  // namespace kolvanet
