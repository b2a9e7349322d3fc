#pragma once
// The system's door to phones. A phone is opened once and its connection shared by every user (an MTP
// device has one session): every request on it is serialised behind the connection's lock, one
// request at a time, so a thumbnail read can slip in between two folder listings of a walk. The
// connection keeps a cache from phone path (storage/folder/…/file) to object, filled by the walk and
// by every listing made to resolve a path, so resolving paths costs no listing per file.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/app_handle.h"
#include "platform/phone_backend.h"

namespace kolvanet {

// The texts of a phone that cannot be listed or opened.
inline constexpr const char* kPhoneNotFoundText =
    "未找到指定设备，请确认手机已连接并选择了「传输文件」模式";

// The largest object read whole (a larger one would exhaust memory).
inline constexpr uint64_t kPhoneReadCap = 256ull << 20;

class PhoneConnection {
 public:
  PhoneConnection(PhoneDevice device, std::unique_ptr<PhoneSession> session, PhoneObjectInfo root);

  const PhoneDevice& device() const { return device_; }
  const PhoneObjectInfo& root() const { return root_; }

  // The children of an object in the device's order; throws PhoneError when the listing cannot start.
  PhoneListing children(const std::string& id);
  std::optional<PhoneObjectInfo> object(const std::string& id);
  // At most `limit` bytes from the start of the object, in one read request: a device may deliver
  // fewer although the object is larger. None on failure.
  std::optional<std::string> read_head(const std::string& id, uint64_t limit);
  // The whole object when it holds at most `cap` bytes; none on failure.
  std::optional<std::string> read_all(const std::string& id, uint64_t cap = kPhoneReadCap);
  bool remove(const std::string& id);
  bool gone();

  // Path cache. The first object remembered under a path keeps it (the first listed wins).
  void remember(const std::string& path, const PhoneObjectInfo& object);
  // Drops a path whose object turned out stale, so that its folder is listed again next time.
  void forget(const std::string& path);
  // The object at a phone path; none when a component matches no child (an empty component never
  // matches). Components are compared byte for byte with each child's path name.
  std::optional<PhoneObjectInfo> resolve(std::string_view path);

  std::chrono::steady_clock::time_point last_used();

 private:
  void touch();

  const PhoneDevice device_;
  const PhoneObjectInfo root_;
  std::mutex request_mutex_;  // one request on the phone at a time
  std::unique_ptr<PhoneSession> session_;
  std::mutex cache_mutex_;
  std::unordered_map<std::string, PhoneObjectInfo> paths_;
  std::unordered_set<std::string> listed_;  // folder paths whose whole listing is in paths_
  std::chrono::steady_clock::time_point last_used_;
};

// The phones of one application (PhoneState::connections): the backend in use and the one shared
// connection of each open phone.
class PhoneConnections {
 public:
  // The backend in use: libmtp unless one was set (tests; the test build of kolvanet-dev sets the
  // fake phones of the folder named by KOLVANET_FAKE_PHONES).
  std::shared_ptr<PhoneBackend> backend();
  // Replaces the backend; open connections are dropped. None: libmtp again.
  void set_backend(std::shared_ptr<PhoneBackend> backend);
  // See list_phones, open_phone and close_idle_phones.
  std::vector<PhoneDevice> list();
  std::shared_ptr<PhoneConnection> open(const std::string& device_id);
  void close_idle(std::chrono::steady_clock::duration idle);

 private:
  std::mutex backend_mutex_;
  std::shared_ptr<PhoneBackend> backend_;
  std::map<std::string, std::shared_ptr<PhoneConnection>> open_;  // under backend_mutex_
  std::mutex open_mutex_;                                          // one open at a time
};

// The application's phones (PhoneState::connections).
PhoneConnections& phone_connections(const AppHandle& app);
inline std::shared_ptr<PhoneBackend> phone_backend(const AppHandle& app) { return phone_connections(app).backend(); }
inline void set_phone_backend(const AppHandle& app, std::shared_ptr<PhoneBackend> backend) {
  phone_connections(app).set_backend(std::move(backend));
}

// The attached phones; throws CommandError ("初始化设备连接失败: {}", "枚举设备失败: {}").
inline std::vector<PhoneDevice> list_phones(const AppHandle& app) { return phone_connections(app).list(); }
// The shared connection of an attached phone, opened when needed; throws CommandError with the
// texts of a phone that is missing ("未找到指定设备…"), cannot be opened ("打开设备失败: {}", with
// the cause, also when another program holds it), or whose content or root cannot be read.
inline std::shared_ptr<PhoneConnection> open_phone(const AppHandle& app, const std::string& device_id) {
  return phone_connections(app).open(device_id);
}
// Closes connections that nobody uses and that were idle this long, or whose phone has gone.
inline void close_idle_phones(const AppHandle& app, std::chrono::steady_clock::duration idle) {
  phone_connections(app).close_idle(idle);
}

struct PhoneObjectRef {
  std::shared_ptr<PhoneConnection> phone;  // keeps the phone open
  PhoneObjectInfo object;
};
// The object at a phone path, or none (the reason is not told).
std::optional<PhoneObjectRef> find_phone_object(const AppHandle& app, const std::string& device_id,
                                               std::string_view path);
std::optional<std::string> read_phone_file_head(const AppHandle& app, const std::string& device_id,
                                                std::string_view path, uint64_t limit);
std::optional<std::string> read_phone_file(const AppHandle& app, const std::string& device_id, std::string_view path,
                                           uint64_t cap = kPhoneReadCap);
std::optional<uint64_t> phone_file_size(const AppHandle& app, const std::string& device_id, std::string_view path);
bool delete_phone_file(const AppHandle& app, const std::string& device_id, std::string_view path);

}  // namespace kolvanet
