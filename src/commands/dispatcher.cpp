/*
 * Checks and converts command arguments, keeps the commands in buckets by name length, and runs
 * them on two worker pools. A call is looked up in the table, queued on the pool its entry names,
 * and there the entry's runner decodes the parameters, calls the body and replies. Queued jobs
 * point straight at table entries, so the table must be filled before calls arrive and must
 * outlive the dispatcher.
 */
#include "commands/dispatcher.h"

#include "db/database.h"

#include <algorithm>
#include <limits>

#include "base/worker_pool.h"

namespace kolvanet {

CallArgs CallArgs::parse(std::string_view text) {
  CallArgs a;
  a.json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Unreadable text becomes JSON null, so commands without page arguments still run, optional
  // arguments come out empty and required ones are reported as missing.
  if (a.json.is_discarded()) a.json = nlohmann::json();
  return a;
}

std::string unknown_command_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

namespace detail {

std::string invalid_args(std::string_view key, std::string_view name, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: " + std::string(reason);
}

std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + v.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {

std::string invalid_type(const nlohmann::json& v, const char* expected) {
  return "invalid type: " + describe(v) + ", expected " + expected;
}

// Integers only: a number written with a fraction or exponent is refused even when whole.
template <typename T>
std::optional<T> convert_integer(const nlohmann::json& v, std::string& reason, const char* expected) {
  // Tested first because the library's is_number_integer is also true for unsigned values, and
  // reading a value above the int64_t maximum as signed would wrap. For int32_t, 3000000000
  // exceeds 2147483647 and falls through to the invalid value text.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
  } else if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (i >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
          i <= static_cast<int64_t>(std::numeric_limits<T>::max()))
        return static_cast<T>(i);
    } else {
      // The sign is tested before the cast: -1 cast to uint64_t is 18446744073709551615, which
      // would pass the upper bound when T is uint64_t.
      if (i >= 0 && static_cast<uint64_t>(i) <= static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return static_cast<T>(i);
    }
  } else {
    // Anything that is not an integer ends here, so 3.0 gives "invalid type: floating point `3.0`,
    // expected i32".
    reason = invalid_type(v, expected);
    return std::nullopt;
  }
  reason = "invalid value: " + describe(v) + ", expected " + expected;
  return std::nullopt;
}

}  // namespace

template <>
std::optional<std::string> convert<std::string>(const nlohmann::json& v, std::string& reason) {
  if (v.is_string()) return v.get<std::string>();
  reason = invalid_type(v, "a string");
  return std::nullopt;
}
template <>
std::optional<bool> convert<bool>(const nlohmann::json& v, std::string& reason) {
  if (v.is_boolean()) return v.get<bool>();
  reason = invalid_type(v, "a boolean");
  return std::nullopt;
}
template <>
std::optional<int32_t> convert<int32_t>(const nlohmann::json& v, std::string& reason) {
  return convert_integer<int32_t>(v, reason, "i32");
}
template <>
std::optional<uint32_t> convert<uint32_t>(const nlohmann::json& v, std::string& reason) {
  return convert_integer<uint32_t>(v, reason, "u32");
}
template <>
std::optional<int64_t> convert<int64_t>(const nlohmann::json& v, std::string& reason) {
  return convert_integer<int64_t>(v, reason, "i64");
}
template <>
std::optional<uint64_t> convert<uint64_t>(const nlohmann::json& v, std::string& reason) {
  return convert_integer<uint64_t>(v, reason, "u64");
}
template <>
std::optional<std::vector<std::string>> convert<std::vector<std::string>>(const nlohmann::json& v,
                                                                          std::string& reason) {
  if (!v.is_array()) {
    reason = invalid_type(v, "a sequence");
    return std::nullopt;
  }
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // The first bad element fails the whole list, and its own message is kept as the reason,
    // without its position.
    auto s = convert<std::string>(e, reason);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}
template <>
std::optional<std::vector<int64_t>> convert<std::vector<int64_t>>(const nlohmann::json& v, std::string& reason) {
  if (!v.is_array()) {
    reason = invalid_type(v, "a sequence");
    return std::nullopt;
  }
  std::vector<int64_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto i = convert<int64_t>(e, reason);
    if (!i) return std::nullopt;
    out.push_back(*i);
  }
  return out;
}

}  // namespace detail

void CommandTable::add_entry(std::string name, bool async, decltype(CommandEntry::run) run,
                             std::vector<CommandArg> args) {
  // The length is also the bucket index, and the array has slots 0 to kMaxName, so a longer name
  // would index past its end.
  if (name.empty() || name.size() > kMaxName) throw std::logic_error("bad command name: " + name);
  if (find(name)) throw std::logic_error("command registered twice: " + name);
  // The bucket is chosen before the name is moved, since the object expression is evaluated before
  // the arguments. Growing a bucket can move its entries, which invalidates pointers that find
  // returned earlier.
  by_length_[name.size()].push_back(CommandEntry{std::move(name), async, std::move(run), std::move(args)});
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  if (name.empty() || name.size() > kMaxName) return nullptr;
  // Names in one bucket all have the length asked for, so comparing that many bytes settles
  // equality.
  for (const auto& e : by_length_[name.size()])
    if (std::char_traits<char>::compare(e.name.data(), name.data(), name.size()) == 0) return &e;
  return nullptr;
}

std::string CommandTable::manifest_json() const {
  std::vector<const CommandEntry*> entries;
  for (const auto& bucket : by_length_)
    for (const auto& e : bucket) entries.push_back(&e);
  // Names are unique, so the order is fully determined and does not depend on the order of
  // registration.
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->name < b->name; });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto* e : entries) {
    nlohmann::ordered_json args = nlohmann::ordered_json::array();
    for (const auto& a : e->args)
      args.push_back(nlohmann::ordered_json{{"key", a.key}, {"type", std::string(a.type)}, {"optional", a.optional}});
    out.push_back(nlohmann::ordered_json{{"name", e->name}, {"async", e->async}, {"args", std::move(args)}});
  }
  return out.dump();
}

// Ordered by length, then by registration within a length, not alphabetically.
std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& bucket : by_length_)
    for (const auto& e : bucket) out.push_back(e.name);
  return out;
}

struct Dispatcher::Impl {
  // Both run every queued job before they end: each job answers a caller who waits for it.
  explicit Impl(int async_threads)
      : commands({.area = "commands", .name = "commands", .threads = 1,
                  .on_stop = WorkerPoolOptions::OnStop::RunQueued}),
        async({.area = "commands", .name = "commands-async", .threads = size_t(std::max(async_threads, 1)),
               .on_stop = WorkerPoolOptions::OnStop::RunQueued}) {}
  // Members are destroyed in reverse order, so the async pool finishes its queue before this one
  // does.
  WorkerPool commands;
  WorkerPool async;
};

Dispatcher::Dispatcher(const CommandTable& table, AppHandle app, int async_threads)
    : table_(table), app_(std::move(app)), impl_(std::make_unique<Impl>(async_threads)) {}

Dispatcher::~Dispatcher() = default;

bool Dispatcher::invoke_dispatch(std::string_view name, CallArgs args, ReplyFn reply) {
  const CommandEntry* entry = table_.find(name);
  if (!entry) return false;
  // The job runs after this call has returned, so it owns the arguments, the reply function and a
  // copy of the handle; only the entry is borrowed from the table.
  auto job = [entry, app = app_, args = std::move(args), reply = std::move(reply)] {
    PersonWrites person;  // what a command writes, it writes for the person who asked
    entry->run(args, app, reply);
  };
  (entry->async ? impl_->async : impl_->commands).submit(std::move(job));
  return true;
}

// Bypasses both pools: the reply has been made by the time this returns, and the body may overlap
// with one on the command thread.
bool Dispatcher::invoke_inline(std::string_view name, const CallArgs& args, const ReplyFn& reply) {
  const CommandEntry* entry = table_.find(name);
  if (!entry) return false;
  PersonWrites person;
  entry->run(args, app_, reply);
  return true;
}

}  // namespace kolvanet
