#pragma once
// The command table and dispatcher: every command the page can call, matched by name, its arguments
// decoded exactly (wrong kinds, out-of-range integers and fractions refused), its body called and its
// result written as JSON. Bodies signal failure by throwing; the text reaches the page unchanged.
#include <array>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/app_handle.h"
#include "base/errors.h"
#include "base/json_writer.h"

namespace kolvanet {

// The arguments of one call: normally a JSON value (an object), or raw bytes.
struct CallArgs {
  nlohmann::json json = nlohmann::json::object();
  bool is_bytes = false;
  static CallArgs parse(std::string_view text);  // invalid JSON counts as no object
};

// Answers one call exactly once: ok with the result's JSON, or failure with a JSON string.
using ReplyFn = std::function<void(bool ok, std::string json)>;

// Parameter descriptors used when registering a command.
template <typename T>
struct Arg {  // a JSON argument; std::optional<T> makes it optional
  const char* key;
  using value_type = T;
};
template <typename T>
struct State {  // a registered state object
  const char* key;
  using value_type = std::reference_wrapper<T>;
};
struct App {  // the application handle
  const char* key = "app";
  using value_type = AppHandle;
};

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename P>
struct is_arg : std::false_type {};
template <typename T>
struct is_arg<Arg<T>> : std::true_type {};
template <typename P>
struct is_state : std::false_type {};
template <typename T>
struct is_state<State<T>> : std::true_type {
  using type = T;
};

std::string invalid_args(std::string_view key, std::string_view name, std::string_view reason);

// The manifest's name of an argument type; every type that convert<T> reads has one.
template <typename T>
constexpr std::string_view arg_type_name() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "boolean";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return "string[]";
  else if constexpr (std::is_same_v<T, std::vector<int64_t>>) return "i64[]";
  else static_assert(sizeof(T) == 0, "an argument type without a manifest name");
}
std::string describe(const nlohmann::json& v);  // "integer `3`", "string \"x\"", "null" …

// Converts one JSON value to T; on failure sets the reader's message.
template <typename T>
std::optional<T> convert(const nlohmann::json& v, std::string& reason);
template <>
std::optional<std::string> convert<std::string>(const nlohmann::json&, std::string&);
template <>
std::optional<bool> convert<bool>(const nlohmann::json&, std::string&);
template <>
std::optional<int32_t> convert<int32_t>(const nlohmann::json&, std::string&);
template <>
std::optional<uint32_t> convert<uint32_t>(const nlohmann::json&, std::string&);
template <>
std::optional<int64_t> convert<int64_t>(const nlohmann::json&, std::string&);
template <>
std::optional<uint64_t> convert<uint64_t>(const nlohmann::json&, std::string&);
template <>
std::optional<std::vector<std::string>> convert<std::vector<std::string>>(const nlohmann::json&, std::string&);
template <>
std::optional<std::vector<int64_t>> convert<std::vector<int64_t>>(const nlohmann::json&, std::string&);

// GCC 12 reports a false maybe-uninitialized on optional<optional<T>> built from an empty optional.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <typename P>
auto decode(const P& p, std::string_view name, const CallArgs& args, const AppHandle& app, std::string& err)
    -> std::optional<typename P::value_type> {
  using V = typename P::value_type;
  if constexpr (std::is_same_v<P, App>) {
    return app;
  } else if constexpr (is_state<P>::value) {
    auto obj = app.state<typename is_state<P>::type>();
    if (!obj) {
      err = "state not managed for field `" + std::string(p.key) + "` on command `" + std::string(name) + "`";
      return std::nullopt;
    }
    return std::ref(*obj);
  } else {
    if (args.is_bytes) {
      err = invalid_args(p.key, name,
                         "command " + std::string(name) + " expected a value for key " + p.key +
                             " but the IPC call used a bytes payload");
      return std::nullopt;
    }
    const nlohmann::json* value = nullptr;
    if (args.json.is_object()) {
      auto it = args.json.find(p.key);
      if (it != args.json.end()) value = &*it;
    }
    constexpr bool optional = is_optional<V>::value;
    if (!value) {
      if constexpr (optional) return V{};
      err = invalid_args(p.key, name, "command " + std::string(name) + " missing required key " + p.key);
      return std::nullopt;
    }
    std::string reason;
    if constexpr (optional) {
      if (value->is_null()) return V{};
      auto r = convert<typename V::value_type>(*value, reason);
      if (r) return V{std::move(*r)};
    } else {
      auto r = convert<V>(*value, reason);
      if (r) return r;
    }
    err = invalid_args(p.key, name, reason);
    return std::nullopt;
  }
}
#pragma GCC diagnostic pop

}  // namespace detail

// One argument the page passes (state objects and the application handle are not among them).
struct CommandArg {
  std::string key;
  std::string_view type;  // arg_type_name of the value
  bool optional = false;
};

struct CommandEntry {
  std::string name;
  bool async = false;
  std::function<void(const CallArgs&, const AppHandle&, const ReplyFn&)> run;
  std::vector<CommandArg> args;  // in declared order
};

class CommandTable {
 public:
  // Registers a command whose body is called with the decoded parameters in declared order.
  template <typename F, typename... P>
  void add(std::string_view name, F body, P... params) {
    add_entry(std::string(name), false, make_runner(std::string(name), std::move(body), params...), arg_list(params...));
  }
  // The same for the commands that run on the async pool.
  template <typename F, typename... P>
  void add_async(std::string_view name, F body, P... params) {
    add_entry(std::string(name), true, make_runner(std::string(name), std::move(body), params...), arg_list(params...));
  }

  // Allocation-free lookup: a branch on the length, then byte comparisons.
  const CommandEntry* find(std::string_view name) const;
  std::vector<std::string> names() const;
  // Every command with its arguments, sorted by name: [{"name","async","args":[{"key","type","optional"}]}].
  std::string manifest_json() const;

 private:
  static constexpr size_t kMaxName = 40;
  void add_entry(std::string name, bool async, decltype(CommandEntry::run) run, std::vector<CommandArg> args);

  template <typename... P>
  static std::vector<CommandArg> arg_list(const P&... params) {
    std::vector<CommandArg> out;
    auto one = [&]<typename Q>(const Q& p) {
      if constexpr (detail::is_arg<Q>::value) {
        using T = typename Q::value_type;
        if constexpr (detail::is_optional<T>::value)
          out.push_back({p.key, detail::arg_type_name<typename T::value_type>(), true});
        else
          out.push_back({p.key, detail::arg_type_name<T>(), false});
      }
    };
    (one(params), ...);
    (void)one;  // a command without parameters expands the fold to nothing
    return out;
  }

  template <typename F, typename... P>
  static decltype(CommandEntry::run) make_runner(std::string name, F body, P... params) {
    return [name, body = std::move(body), params = std::make_tuple(params...)](
               const CallArgs& args, const AppHandle& app, const ReplyFn& reply) {
      std::tuple<std::optional<typename P::value_type>...> values;
      std::string err;
      bool ok = [&]<size_t... I>(std::index_sequence<I...>) {
        return ((std::get<I>(values) = detail::decode(std::get<I>(params), name, args, app, err),
                 std::get<I>(values).has_value()) &&
                ...);
      }(std::index_sequence_for<P...>{});
      if (!ok) {
        reply(false, to_json(err));
        return;
      }
      try {
        auto call = [&]<size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
          return body(std::move(*std::get<I>(values))...);
        };
        using R = decltype(call(std::index_sequence_for<P...>{}));
        if constexpr (std::is_void_v<R>) {
          call(std::index_sequence_for<P...>{});
          reply(true, "null");
        } else {
          std::string json = to_json(call(std::index_sequence_for<P...>{}));
          reply(true, std::move(json));
        }
      } catch (const std::exception& e) {
        reply(false, to_json(std::string_view(e.what())));
      }
    };
  }

  std::array<std::vector<CommandEntry>, kMaxName + 1> by_length_;
};

// Every command of the application, registered by the areas whose bodies exist.
const CommandTable& command_table();

// Runs commands: synchronous ones one at a time, in arrival order, on one command thread; async ones
// on a small pool. Replies are handed to the caller's reply function on those threads.
class Dispatcher {
 public:
  Dispatcher(const CommandTable& table, AppHandle app, int async_threads = 4);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Answers false (and does not reply) when the name is unknown; the transport then answers
  // unknown_command_text(name).
  bool invoke_dispatch(std::string_view name, CallArgs args, ReplyFn reply);
  // Runs one call on the calling thread (used by tests and the developer command).
  bool invoke_inline(std::string_view name, const CallArgs& args, const ReplyFn& reply);

  const AppHandle& app() const { return app_; }

 private:
  struct Impl;
  const CommandTable& table_;
  AppHandle app_;
  std::unique_ptr<Impl> impl_;
};

std::string unknown_command_text(std::string_view name);

}  // namespace kolvanet
