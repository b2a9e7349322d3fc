#pragma once
// Phones attached over MTP, behind one small interface: a backend lists the attached phones and opens
// one; an open phone (session) lists the children of an object, gives the facts of one object, reads
// an object's data and deletes an object. The production backend is libmtp with udev
// (phone_mtp.h); tests use the fake (testsupport/platform/phone_fake.h). Sessions are not thread-safe: the phone layer
// (phone/phone_access.h) serialises every call on one phone.
//
// Objects are named by text identifiers that only the backend interprets; "DEVICE" is the root, whose
// children are the phone's storages.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kolvanet {

// One attached phone as listed.
struct PhoneDevice {
  std::string device_id;  // stable across plugs (vendor, product and serial), never bus positions
  std::string name;       // the model shown to the user; the source is "手机-" + name
  bool operator==(const PhoneDevice&) const = default;
};

enum class PhoneContent { Folder, FunctionalObject, Other, Unknown };

inline constexpr const char* kPhoneRootId = "DEVICE";

// The facts of one object.
struct PhoneObjectInfo {
  std::string id;
  std::string name;                          // the object's name
  std::optional<std::string> original_name;  // the file name, when the device has one
  PhoneContent content = PhoneContent::Unknown;
  // False when the backend knows the object cannot hold children (a plain MTP file), which spares
  // the walk a listing per file; true when only a listing can tell.
  bool may_have_children = true;
  std::optional<uint64_t> size;
  std::optional<int64_t> modified;  // seconds since 1970-01-01 UTC

  // The name used in phone paths: the original file name when there is one, else the name.
  const std::string& path_name() const { return original_name ? *original_name : name; }
  bool is_container() const {
    return content == PhoneContent::Folder || content == PhoneContent::FunctionalObject;
  }
};

// The children of one object in the device's order. `complete` is false when the listing stopped
// early; the objects listed before that are kept.
struct PhoneListing {
  std::vector<PhoneObjectInfo> objects;
  bool complete = true;
  std::string error;  // why it stopped, when it did
};

// A failure of the phone layer, with the cause as text.
struct PhoneError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where opening a phone failed; each stage has its own text for the user.
enum class PhoneOpenStage { Init, List, Open, Content, Root };
struct PhoneOpenError : PhoneError {
  PhoneOpenError(PhoneOpenStage stage, const std::string& cause) : PhoneError(cause), stage(stage) {}
  PhoneOpenStage stage;
};

class PhoneSession {
 public:
  virtual ~PhoneSession() = default;
  virtual PhoneObjectInfo root() = 0;
  // Throws PhoneError when the listing cannot start.
  virtual PhoneListing children(const std::string& id) = 0;
  // None when the object is not there or its facts cannot be read.
  virtual std::optional<PhoneObjectInfo> object(const std::string& id) = 0;
  // One read request of at most `max` bytes from `offset`; an empty text at the end; none on failure.
  virtual std::optional<std::string> read_part(const std::string& id, uint64_t offset, uint32_t max) = 0;
  // The whole object when it holds at most `cap` bytes; none on failure or when it is larger.
  virtual std::optional<std::string> read_whole(const std::string& id, uint64_t cap) = 0;
  virtual bool remove(const std::string& id) = 0;
  // True once the phone has gone away (unplugged, or re-plugged as a new device). Unlike the other
  // calls, it may be called from any thread at any time.
  virtual bool gone() const = 0;
};

// Wakes the device monitor when phones may have come or gone.
class PhoneHotplug {
 public:
  virtual ~PhoneHotplug() = default;
  virtual int fd() const = 0;  // readable when something changed
  virtual void drain() = 0;    // consumes what made fd readable
};

class PhoneBackend {
 public:
  virtual ~PhoneBackend() = default;
  // The phones attached now, without opening any. Throws PhoneError when the listing fails.
  virtual std::vector<PhoneDevice> list() = 0;
  // Opens a listed phone. Throws PhoneOpenError with the stage and the cause.
  virtual std::unique_ptr<PhoneSession> open(const PhoneDevice& device) = 0;
  // Change notifications; none when the backend has none and must be polled.
  virtual std::unique_ptr<PhoneHotplug> watch() { return nullptr; }
};

}  // namespace kolvanet
