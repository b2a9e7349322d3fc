#pragma once
// The application handle: a cheap copyable reference to the running application's shared state and
// its event sink. Command bodies and the threads they start keep copies to emit events and to reach
// the shared state objects.
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "base/json_writer.h"

namespace kolvanet {

// Where events go: the window's bridge, the developer command's printer, or a test recorder.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // name: the event's name; payload: its JSON text.
  virtual void deliver(std::string_view name, const std::string& payload) = 0;
};

// One object per type, registered at start-up and looked up by type.
class StateRegistry {
 public:
  template <typename T>
  void put(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    if (!objects_.emplace(std::type_index(typeid(T)), std::move(object)).second)
      throw std::logic_error(std::string("state registered twice: ") + typeid(T).name());
  }
  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // The object of type T, made (default-constructed) by the first call: a subsystem's state lives as
  // long as its application, and a fresh application (a test's) starts with fresh state.
  template <typename T>
  std::shared_ptr<T> obtain() {
    std::lock_guard lock(mutex_);
    auto& slot = objects_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return std::static_pointer_cast<T>(slot);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

struct AppCore {
  StateRegistry state;
  std::shared_ptr<EventSink> events;
};

// True when every character is a letter or digit (any script) or one of "-/:_".
bool is_valid_event_name(std::string_view name);

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  template <typename T>
  std::shared_ptr<T> state() const {
    return core_ ? core_->state.get<T>() : nullptr;
  }
  StateRegistry& registry() const { return core_->state; }
  // The subsystem state of type T, made on first use (StateRegistry::obtain).
  template <typename T>
  T& shared() const {
    return *core_->state.obtain<T>();
  }

  // Sends a named event with a JSON payload to every window. Never fails the caller.
  template <typename P>
  void emit(std::string_view name, const P& payload) const {
    emit_json(name, to_json(payload));
  }
  void emit(std::string_view name) const { emit_json(name, "null"); }
  void emit_json(std::string_view name, const std::string& payload) const;

  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend class WeakAppHandle;
  std::shared_ptr<AppCore> core_;
};

// A handle that does not keep the application alive: held by work queued on something the
// application's state owns (a pool), so that the two never keep each other.
class WeakAppHandle {
 public:
  WeakAppHandle() = default;
  explicit WeakAppHandle(const AppHandle& app) : core_(app.core_) {}
  // The application while it lives; an empty handle once it has gone.
  AppHandle lock() const { return AppHandle(core_.lock()); }

 private:
  std::weak_ptr<AppCore> core_;
};

}  // namespace kolvanet
