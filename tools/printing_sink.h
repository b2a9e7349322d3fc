#pragma once
// Standard output of kolvanet-dev: whole lines under one lock, so that event lines written by
// background threads never cut into each other or into the reply. Each event is one JSON line
// {"event":NAME,"payload":…}.
#include <iostream>
#include <mutex>
#include <string_view>

#include "base/app_handle.h"
#include "base/json_writer.h"

// Writes one line to standard output and flushes it, whole.
inline void print_line(std::string_view line) {
  static std::mutex output;
  std::lock_guard lock(output);
  std::cout << line << '\n' << std::flush;
}

class PrintingSink : public kolvanet::EventSink {
 public:
  explicit PrintingSink(bool enabled) : enabled_(enabled) {}
  void deliver(std::string_view name, const std::string& payload) override {
    if (!enabled_) return;
    kolvanet::JsonWriter w;
    w.begin_object();
    w.key("event");
    w.string(name);
    w.key("payload");
    w.raw(payload);
    w.end_object();
    print_line(w.str());
  }

 private:
  bool enabled_;
};
