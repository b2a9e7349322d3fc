/*
 * Passes each event to the registered consumers in the order they were added, and builds the
 * script text that carries an event into the page.
 */
#include "shell/event_hub.h"

#include "base/json_writer.h"

#include <cstdio>

#include "base/utf8.h"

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
  // The consumers are called on a copy after the lock is released, so one may call add or remove
  // without deadlock.
  std::vector<Consumer> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& c : consumers_) targets.push_back(c.second);
  }
  for (const auto& t : targets) t(name, payload);
}

std::string js_string_literal(std::string_view text) { return to_json(text); }

std::string event_delivery_script(std::string_view name, const std::string& payload) {
  return "window.__kolvanetDeliver&&window.__kolvanetDeliver(" + js_string_literal(name) + "," +
         js_string_literal(payload) + ");";
}

}  // namespace kolvanet
