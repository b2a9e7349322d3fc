#pragma once
// Prints each event as one JSON line {"event":NAME,"payload":…} on standard output.
#include <iostream>
#include <mutex>

#include "app/app_handle.h"
#include "app/json_writer.h"

class PrintingSink : public kolvanet::EventSink {
 public:
  explicit PrintingSink(bool enabled) : enabled_(enabled) {}
  void deliver(std::string_view name, const std::string& payload) override {
    if (!enabled_) return;
    std::lock_guard lock(mutex_);
    kolvanet::JsonWriter w;
    w.begin_object();
    w.key("event");
    w.string(name);
    w.key("payload");
    w.raw(payload);
    w.end_object();
    std::cout << w.str() << std::endl;
  }

 private:
  bool enabled_;
  std::mutex mutex_;
};
