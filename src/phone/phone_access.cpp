/*
 * Opens each phone once, shares the connection among its users and carries out requests that name
 * a file by its path. A request goes through open_phone() to the shared connection, resolve()
 * turns the path into an object with the help of the path cache, and the session then works on the
 * object's id. Separate locks guard opening, the table of connections, the session and the cache,
 * so slow device traffic does not block cache lookups or the search for idle connections. Backend
 * failures while listing or opening become CommandError; the path helpers at the end report them
 * as no result.
 */
#include "phone/phone_access.h"

#include <filesystem>
#include <limits>
#include <map>

#include "base/errors.h"
#include "phone/phone_state.h"
#include "platform/phone_mtp.h"

namespace kolvanet {

PhoneConnection::PhoneConnection(PhoneDevice device, std::unique_ptr<PhoneSession> session, PhoneObjectInfo root)
    : device_(std::move(device)), root_(std::move(root)), session_(std::move(session)),
      last_used_(std::chrono::steady_clock::now()) {}

void PhoneConnection::touch() {
  // Uses the cache lock, not the request lock, so close_idle() can read the time without waiting
  // for a long transfer.
  std::lock_guard lock(cache_mutex_);
  last_used_ = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point PhoneConnection::last_used() {
  std::lock_guard lock(cache_mutex_);
  return last_used_;
}

PhoneListing PhoneConnection::children(const std::string& id) {
  // Marked as used before waiting for the request lock, so time spent queueing behind another
  // request starts from a fresh mark.
  touch();
  std::lock_guard lock(request_mutex_);
  return session_->children(id);
}

std::optional<PhoneObjectInfo> PhoneConnection::object(const std::string& id) {
  touch();
  std::lock_guard lock(request_mutex_);
  return session_->object(id);
}

std::optional<std::string> PhoneConnection::read_head(const std::string& id, uint64_t limit) {
  touch();
  std::lock_guard lock(request_mutex_);
  // The session takes a 32-bit length, so a larger limit is capped: 5 GiB becomes 4294967295 bytes
  // instead of wrapping round to 1 GiB.
  uint32_t max = static_cast<uint32_t>(std::min<uint64_t>(limit, std::numeric_limits<uint32_t>::max()));
  auto data = session_->read_part(id, 0, max);
  // Holds the promise of at most `limit` bytes even if the session delivers more than was asked
  // for.
  if (data && data->size() > limit) data->resize(limit);
  return data;
}

std::optional<std::string> PhoneConnection::read_all(const std::string& id, uint64_t cap) {
  touch();
  std::lock_guard lock(request_mutex_);
  return session_->read_whole(id, cap);
}

bool PhoneConnection::remove(const std::string& id) {
  touch();
  std::lock_guard lock(request_mutex_);
  return session_->remove(id);
}

bool PhoneConnection::gone() {
  // Sessions answer this from any thread, so a long read does not hold up the question.
  return session_->gone();
}

void PhoneConnection::remember(const std::string& path, const PhoneObjectInfo& object) {
  std::lock_guard lock(cache_mutex_);
  // emplace() leaves an existing entry alone. Listing a folder again therefore fills in forgotten
  // paths but does not refresh the ones still cached.
  paths_.emplace(path, object);
}

void PhoneConnection::forget(const std::string& path) {
  std::lock_guard lock(cache_mutex_);
  paths_.erase(path);
}

// Tries the whole path in the cache first, then walks down from the root, listing a folder only
// where the next component is not cached. For "S/DCIM/a.jpg" with "S" and "S/DCIM" cached, one
// listing of DCIM is enough.
std::optional<PhoneObjectInfo> PhoneConnection::resolve(std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::vector<std::string_view> parts;
  for (size_t pos = 0;;) {
    size_t slash = path.find('/', pos);
    parts.push_back(path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    // Rejects a leading, trailing or doubled slash: "/a", "a/" and "a//b" each yield an empty
    // part.
    if (parts.back().empty()) return std::nullopt;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  // The lock is held for one lookup only. It must be free again before children() and remember()
  // run, because both take the same non-recursive mutex.
  auto lookup = [&](const std::string& p) -> std::optional<PhoneObjectInfo> {
    std::lock_guard lock(cache_mutex_);
    auto it = paths_.find(p);
    if (it == paths_.end()) return std::nullopt;
    return it->second;
  };
  if (auto hit = lookup(std::string(path))) return hit;
  PhoneObjectInfo current = root_;
  std::string current_path;
  for (auto part : parts) {
    std::string child_path = current_path.empty() ? std::string(part) : current_path + "/" + std::string(part);
    auto hit = lookup(child_path);
    if (!hit) {
      // One listing of the folder puts every child into the cache.
      PhoneListing listing;
      try {
        listing = children(current.id);
      } catch (const PhoneError&) {
        return std::nullopt;
      }
      // A child answers to its original file name and to its name; the first listed keeps a name.
      auto join = [&](const std::string& name) { return current_path.empty() ? name : current_path + "/" + name; };
      // Another thread may list the same folder meanwhile; both then offer the same paths and the
      // first entry stays.
      for (const auto& o : listing.objects) {
        remember(join(o.path_name()), o);
        if (o.original_name && *o.original_name != o.name) remember(join(o.name), o);
      }
      // Still missing after a full listing means that no child has this name, and the walk ends.
      hit = lookup(child_path);
      if (!hit) return std::nullopt;
    }
    current = std::move(*hit);
    current_path = std::move(child_path);
  }
  return current;
}

namespace {

std::vector<PhoneDevice> list_with(PhoneBackend& backend) {
  try {
    return backend.list();
  } catch (const PhoneOpenError& e) {
    // Only the Init stage has a text of its own here; a failure at any other stage is reported as
    // a failed listing.
    if (e.stage == PhoneOpenStage::Init) throw CommandError(std::string("初始化设备连接失败: ") + e.what());
    throw CommandError(std::string("枚举设备失败: ") + e.what());
  } catch (const PhoneError& e) {
    throw CommandError(std::string("枚举设备失败: ") + e.what());
  }
}

const char* open_stage_prefix(PhoneOpenStage stage) {
  switch (stage) {
    case PhoneOpenStage::Init: return "初始化设备连接失败: ";
    case PhoneOpenStage::List: return "枚举设备失败: ";
    case PhoneOpenStage::Open: return "打开设备失败: ";
    case PhoneOpenStage::Content: return "读取设备内容失败: ";
    case PhoneOpenStage::Root: return "读取设备根目录失败: ";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new stage is not handled.
  return "打开设备失败: ";
}

// Runs a request on the object at a path; when it fails on a cached object, the path is resolved
// afresh once (the object may have been replaced since the walk).
template <typename R, typename F>
std::optional<R> on_object(const AppHandle& app, const std::string& device_id, std::string_view path, F&& request) {
  std::shared_ptr<PhoneConnection> phone;
  try {
    phone = open_phone(app, device_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // At most two attempts. An empty result from the request counts as failure: the path is
  // forgotten, so the second resolve() lists its folder again and may find a new object id. A
  // phone that has gone gets no second attempt.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto object = phone->resolve(path);
    if (!object) return std::nullopt;
    if (auto r = request(*phone, *object)) return r;
    if (attempt == 1 || phone->gone()) break;
    phone->forget(std::string(path));
  }
  return std::nullopt;
}

}  // namespace

PhoneConnections& phone_connections(const AppHandle& app) { return phone_state(app).connections; }

std::shared_ptr<PhoneBackend> PhoneConnections::backend() {
  std::lock_guard lock(backend_mutex_);
  // Created on first use under the lock, so callers arriving together share one backend.
  if (!backend_) backend_ = make_mtp_phone_backend();
  return backend_;
}

void PhoneConnections::set_backend(std::shared_ptr<PhoneBackend> backend) {
  std::lock_guard lock(backend_mutex_);
  backend_ = std::move(backend);
  // Drops only the table's references; a connection still held by a user lives on until that user
  // releases it.
  open_.clear();
}

std::vector<PhoneDevice> PhoneConnections::list() { return list_with(*backend()); }

std::shared_ptr<PhoneConnection> PhoneConnections::open(const std::string& device_id) {
  // Held for the whole opening, so two callers asking for the same phone do not open two sessions:
  // the second finds the connection stored by the first. The lock on the table is taken only
  // briefly inside it, which leaves backend() and close_idle() free while the device responds.
  std::lock_guard open_lock(open_mutex_);
  auto backend = this->backend();
  auto devices = list_with(*backend);
  const PhoneDevice* device = nullptr;
  for (const auto& d : devices)
    if (d.device_id == device_id) {
      // Points into `devices`, which therefore has to live until the connection has been built.
      device = &d;
      break;
    }
  std::shared_ptr<PhoneConnection> existing;
  {
    std::lock_guard lock(backend_mutex_);
    auto it = open_.find(device_id);
    if (it != open_.end()) existing = it->second;
    // A connection whose phone is unlisted or gone leaves the table before the error below is
    // thrown, so a phone plugged in again gets a new session.
    if (existing && (!device || existing->gone())) {
      open_.erase(it);
      existing.reset();
    }
  }
  if (!device) throw CommandError(kPhoneNotFoundText);
  if (existing) return existing;
  std::unique_ptr<PhoneSession> session;
  try {
    session = backend->open(*device);
  } catch (const PhoneOpenError& e) {
    throw CommandError(open_stage_prefix(e.stage) + std::string(e.what()));
  } catch (const PhoneError& e) {
    throw CommandError(std::string("打开设备失败: ") + e.what());
  }
  PhoneObjectInfo root;
  try {
    // If this throws, the session is still owned by this function alone and is released with it;
    // nothing has entered the table.
    root = session->root();
  } catch (const PhoneError& e) {
    throw CommandError(std::string("读取设备根目录失败: ") + e.what());
  }
  auto phone = std::make_shared<PhoneConnection>(*device, std::move(session), std::move(root));
  std::lock_guard lock(backend_mutex_);
  // The backend may have been replaced while the phone was being opened. The caller still gets its
  // connection, but it is not stored among those of the new backend.
  if (backend_ == backend) open_[device_id] = phone;
  return phone;
}

void PhoneConnections::close_idle(std::chrono::steady_clock::duration idle) {
  // Declared before the lock and so destroyed after it: sessions that take long to close do not
  // hold up the table.
  std::vector<std::shared_ptr<PhoneConnection>> closing;  // closed outside the lock
  std::lock_guard lock(backend_mutex_);
  auto now = std::chrono::steady_clock::now();
  for (auto it = open_.begin(); it != open_.end();) {
    // A count of 1 means that only the table holds the connection. open() copies the pointer under
    // this same lock, so no new user can appear between this test and the erase.
    bool unused = it->second.use_count() == 1;
    if (unused && (now - it->second->last_used() >= idle || it->second->gone())) {
      closing.push_back(std::move(it->second));
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<PhoneObjectRef> find_phone_object(const AppHandle& app, const std::string& device_id,
                                               std::string_view path) {
  std::shared_ptr<PhoneConnection> phone;
  try {
    phone = open_phone(app, device_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto object = phone->resolve(path);
  if (!object) return std::nullopt;
  // The reference carries the connection along, which raises its use count and keeps close_idle()
  // from closing it. The object may come from the cache and is not checked against the phone.
  return PhoneObjectRef{std::move(phone), std::move(*object)};
}

std::optional<std::string> read_phone_file_head(const AppHandle& app, const std::string& device_id,
                                                std::string_view path, uint64_t limit) {
  return on_object<std::string>(app, device_id, path, [&](PhoneConnection& p, const PhoneObjectInfo& o) {
    return p.read_head(o.id, limit);
  });
}

std::optional<std::string> read_phone_file(const AppHandle& app, const std::string& device_id, std::string_view path,
                                           uint64_t cap) {
  return on_object<std::string>(app, device_id, path, [&](PhoneConnection& p, const PhoneObjectInfo& o) {
    return p.read_all(o.id, cap);
  });
}

std::optional<uint64_t> phone_file_size(const AppHandle& app, const std::string& device_id, std::string_view path) {
  return on_object<uint64_t>(app, device_id, path, [&](PhoneConnection& p, const PhoneObjectInfo& o) {
    // Asks the phone again, since the cached object may carry an old size. A missing object and a
    // missing size both count as failure and lead to the second attempt.
    auto fresh = p.object(o.id);
    return fresh ? fresh->size : std::nullopt;
  });
}

bool delete_phone_file(const AppHandle& app, const std::string& device_id, std::string_view path) {
  const auto deletion = [&](PhoneConnection& p, const PhoneObjectInfo& o) -> std::optional<bool> {
    // Failure has to be an empty optional: on_object() takes any value as the answer, so a plain
    // false would end it without the second attempt.
    if (!p.remove(o.id)) return std::nullopt;
    // Without this the cache would go on resolving the path to the deleted object.
    p.forget(std::string(path));
    return true;
  };
  auto done = on_object<bool>(app, device_id, path, deletion);
  return done.value_or(false);
}

}  // namespace kolvanet
