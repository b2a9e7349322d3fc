/*
 * Finds MTP phones through udev and opens one through libmtp as a session that lists, reads and
 * deletes objects. MtpBackend scans udev afresh for both listing and opening; opening turns a
 * device id back into a bus and device number, looks for the same pair among libmtp's raw devices
 * and gives the opened handle to an MtpSession, which then owns it. Objects are named by text ids
 * that file_info and storage_info build and parse_id takes apart, so both sides must change
 * together. Detection and opening run under one process-wide mutex. UdevHotplug offers a
 * descriptor to wait on and discards the events' contents.
 */
#include "platform/phone_mtp.h"

#include <libmtp.h>
#include <libudev.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/utf8.h"

namespace kolvanet {

namespace fs = std::filesystem;

// With a serial the id follows the phone from port to port. Without one, two phones of the same
// model differ only by port, so moving the cable gives a new id: vendor "1234", product "abcd" and
// port "p2" give "mtp:1234:abcd:port-p2".
std::string mtp_device_id(std::string_view vendor_id, std::string_view product_id, std::string_view serial,
                          std::string_view port_path) {
  std::string id = "mtp:" + std::string(vendor_id) + ":" + std::string(product_id) + ":";
  if (!serial.empty()) return sanitize_utf8(id + std::string(serial));
  return sanitize_utf8(id + "port-" + std::string(port_path));
}

namespace {

// One phone as udev shows it.
struct UdevPhone {
  PhoneDevice device;
  std::string syspath;
  int busnum = 0;
  int devnum = 0;
};

// One overload per udev type lets a single deleter serve every UdevPtr. Each drops one reference,
// and unique_ptr skips the call for a null pointer.
struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
  void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// udev returns null for a missing property or attribute, which must not reach the std::string
// constructor.
std::string text_or(const char* value, std::string fallback = {}) { return value ? std::string(value) : fallback; }

int number_of(const char* value) { return value ? std::atoi(value) : 0; }

// Cuts spaces and newlines at the end, since sysfs values end in a newline, but only spaces at the
// start. Text made of nothing else becomes empty, which lets callers test empty() to choose a
// fallback.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  size_t i = s.find_first_not_of(' ');
  return i == std::string::npos ? std::string() : s.substr(i);
}

// Tries the sources in order and takes the first that is not empty: the phone's own product
// string, the hardware database, ID_MODEL, and finally "vendor:product", so the name is never
// blank.
std::string phone_name(udev_device* d, const std::string& vendor, const std::string& product) {
  std::string name = trimmed(text_or(udev_device_get_sysattr_value(d, "product")));
  if (name.empty()) name = text_or(udev_device_get_property_value(d, "ID_MODEL_FROM_DATABASE"));
  if (name.empty()) {
    // udev writes spaces in ID_MODEL as underscores, so they are turned back here.
    name = text_or(udev_device_get_property_value(d, "ID_MODEL"));
    std::replace(name.begin(), name.end(), '_', ' ');
  }
  if (name.empty()) name = vendor + ":" + product;
  return sanitize_utf8(name);
}

std::vector<UdevPhone> list_udev_phones() {
  UdevPtr<udev> u(udev_new());
  // A missing udev context is reported as an Init failure, while a failed scan below throws a
  // plain PhoneError. Both can come out of list() as well as open().
  if (!u) throw PhoneOpenError(PhoneOpenStage::Init, "udev is not available");
  UdevPtr<udev_enumerate> e(udev_enumerate_new(u.get()));
  if (!e || udev_enumerate_add_match_subsystem(e.get(), "usb") < 0 ||
      udev_enumerate_add_match_property(e.get(), "ID_MTP_DEVICE", "1") < 0 || udev_enumerate_scan_devices(e.get()) < 0)
    throw PhoneError("udev could not list the USB devices");
  std::vector<UdevPhone> out;
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get())) {
    UdevPtr<udev_device> d(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)));
    // The phone can be unplugged between the scan and this lookup; it is then left out rather than
    // failing the whole listing.
    if (!d) continue;
    const char* type = udev_device_get_devtype(d.get());
    // The usb subsystem also holds an entry per interface. Keeping only whole devices stops one
    // phone from being listed several times.
    if (!type || std::string_view(type) != "usb_device") continue;
    std::string vendor = text_or(udev_device_get_property_value(d.get(), "ID_VENDOR_ID"));
    std::string product = text_or(udev_device_get_property_value(d.get(), "ID_MODEL_ID"));
    std::string serial = text_or(udev_device_get_property_value(d.get(), "ID_SERIAL_SHORT"));
    // The kernel's device name stands in when udev gives no ID_PATH, so a phone without a serial
    // still gets a port part in its id.
    std::string port = text_or(udev_device_get_property_value(d.get(), "ID_PATH"),
                               text_or(udev_device_get_sysname(d.get())));
    UdevPhone p;
    p.device.device_id = mtp_device_id(vendor, product, serial, port);
    p.device.name = phone_name(d.get(), vendor, product);
    p.syspath = text_or(udev_device_get_syspath(d.get()));
    // The bus and device numbers hold only for the current plug. open() uses them to find the
    // phone in libmtp's list, and gone() to notice that it was plugged in again.
    p.busnum = number_of(udev_device_get_sysattr_value(d.get(), "busnum"));
    p.devnum = number_of(udev_device_get_sysattr_value(d.get(), "devnum"));
    out.push_back(std::move(p));
  }
  // Sorting by sysfs path gives the same order on each scan while the same phones stay attached.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.syspath < b.syspath; });
  return out;
}

// Reads at most 63 bytes, enough for short attributes such as devnum. A file that cannot be opened
// gives an empty string, which number_of turns into 0.
std::string read_sys_text(const fs::path& p) {
  FILE* f = std::fopen(p.c_str(), "r");
  if (!f) return {};
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  return trimmed(std::string(buf, n));
}

// True when a program holds one of the device's interfaces through usbfs (gvfsd-mtp, a file manager,
// another libmtp program): the kernel then shows "usbfs" as the interface's driver.
bool held_through_usbfs(const std::string& syspath) {
  std::error_code ec;
  std::string sysname = fs::path(syspath).filename().string();
  for (fs::directory_iterator it(syspath, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Interface directories are named after the device plus a colon: device "1-2" has "1-2:1.0".
    // The prefix test passes over its other subdirectories and attribute files.
    if (name.rfind(sysname + ":", 0) != 0) continue;
    auto driver = fs::read_symlink(it->path() / "driver", ec);
    if (!ec && driver.filename() == "usbfs") return true;
    // An interface with no driver bound has no such link. Without this reset that error would end
    // the loop before the remaining interfaces are looked at.
    ec.clear();
  }
  return false;
}

// Guards libmtp's startup, detection and opening in open(). The methods of MtpSession do not take
// it.
std::mutex& libmtp_mutex() {
  static std::mutex m;
  return m;
}

void init_libmtp() {
  static std::once_flag once;
  std::call_once(once, [] {
    LIBMTP_Init();
    LIBMTP_Set_Debug(0);
  });
}

// Identifiers: "DEVICE"; a storage "s" + hex id; an object "o" + hex storage id + "." + hex handle.
struct MtpId {
  // Root is the default kind, so a plain MtpId{} means the device itself. The handle has a meaning
  // only for Object.
  enum { Root, Storage, Object } kind = Root;
  uint32_t storage = 0;
  uint32_t handle = 0;
};

// Accepts the text only if all of it is hex digits that fit in 32 bits. "2a" gives 42, while "",
// "2ag" and "100000000" give nothing.
std::optional<uint32_t> hex(std::string_view s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string hex_text(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// "s10001" gives storage 0x10001; "o10001.2a" has its dot at index 6, so it splits into storage
// 0x10001 and handle 0x2a. Anything malformed gives nothing, and each caller decides whether that
// is an error.
std::optional<MtpId> parse_id(std::string_view id) {
  if (id == kPhoneRootId) return MtpId{};
  if (id.size() > 1 && id[0] == 's') {
    auto s = hex(id.substr(1));
    if (!s) return std::nullopt;
    return MtpId{MtpId::Storage, *s, 0};
  }
  size_t dot = id.find('.');
  if (id.size() > 1 && id[0] == 'o' && dot != std::string_view::npos) {
    auto s = hex(id.substr(1, dot - 1));
    auto h = hex(id.substr(dot + 1));
    if (!s || !h) return std::nullopt;
    return MtpId{MtpId::Object, *s, *h};
  }
  return std::nullopt;
}

PhoneObjectInfo file_info(const LIBMTP_file_t* f) {
  PhoneObjectInfo i;
  i.id = "o" + hex_text(f->storage_id) + "." + hex_text(f->item_id);
  i.name = sanitize_utf8(text_or(f->filename));
  i.original_name = i.name;
  bool folder = f->filetype == LIBMTP_FILETYPE_FOLDER;
  i.content = folder ? PhoneContent::Folder : PhoneContent::Other;
  // Only associations (folders) hold children on an MTP device.
  i.may_have_children = folder;
  // Folders keep an unset size instead of a misleading number.
  if (!folder) i.size = f->filesize;
  // A date of zero or below is treated as unknown, and the field stays unset.
  if (f->modificationdate > 0) i.modified = static_cast<int64_t>(f->modificationdate);
  return i;
}

PhoneObjectInfo storage_info(const LIBMTP_devicestorage_t* s) {
  PhoneObjectInfo i;
  i.id = "s" + hex_text(s->id);
  i.name = sanitize_utf8(text_or(s->StorageDescription));
  // Falls back from the description to the volume label and then to the id, so that each storage
  // has a visible name.
  if (i.name.empty()) i.name = sanitize_utf8(text_or(s->VolumeIdentifier));
  if (i.name.empty()) i.name = "Storage " + hex_text(s->id);
  // Storage names are free text from the phone; without slashes, a name stays a single component
  // when it is used in a path.
  std::replace(i.name.begin(), i.name.end(), '/', '_');
  i.content = PhoneContent::FunctionalObject;
  return i;
}

// Owns the libmtp handle from construction until the destructor releases it. The phone record is
// kept as found at opening, because gone() compares the present state with it.
class MtpSession : public PhoneSession {
 public:
  // Asks once whether the phone can read part of an object; read_part picks its method from this
  // answer.
  MtpSession(LIBMTP_mtpdevice_t* dev, UdevPhone phone)
      : dev_(dev), phone_(std::move(phone)),
        partial_(LIBMTP_Check_Capability(dev, LIBMTP_DEVICECAP_GetPartialObject) != 0) {}
  ~MtpSession() override { LIBMTP_Release_Device(dev_); }

  PhoneObjectInfo root() override {
    PhoneObjectInfo i;
    i.id = kPhoneRootId;
    char* friendly = LIBMTP_Get_Friendlyname(dev_);
    // The friendly name is set by the user and may be null or empty, in which case the name from
    // udev is shown.
    i.name = friendly && *friendly ? sanitize_utf8(friendly) : phone_.device.name;
    // libmtp hands over an allocated string; freeing null is harmless.
    std::free(friendly);
    i.content = PhoneContent::FunctionalObject;
    return i;
  }

  // Lists one level only. An id that does not parse throws, unlike in the other methods, where it
  // gives an empty or false result.
  PhoneListing children(const std::string& id) override {
    auto parsed = parse_id(id);
    if (!parsed) throw PhoneError("no object " + id);
    PhoneListing out;
    // Drops errors left by earlier calls, since the error stack decides below whether an empty
    // answer is a failure.
    LIBMTP_Clear_Errorstack(dev_);
    if (parsed->kind == MtpId::Root) {
      if (LIBMTP_Get_Storage(dev_, LIBMTP_STORAGE_SORTBY_NOTSORTED) != 0) {
        // A locked phone answers with no storage at all; that is an empty listing, not a failure.
        std::string err = take_errors();
        if (!err.empty()) throw PhoneError(err);
        return out;
      }
      for (auto* s = dev_->storage; s; s = s->next) out.objects.push_back(storage_info(s));
      return out;
    }
    // Objects at the top of a storage have no parent handle, so libmtp needs its special root
    // value there.
    uint32_t parent = parsed->kind == MtpId::Storage ? LIBMTP_FILES_AND_FOLDERS_ROOT : parsed->handle;
    LIBMTP_file_t* files = LIBMTP_Get_Files_And_Folders(dev_, parsed->storage, parent);
    std::string err = take_errors();
    // A null list means either an empty folder or a failure, and only the error text tells them
    // apart. If entries did arrive, they are returned even when errors were reported too.
    if (!files && !err.empty()) throw PhoneError(err);
    while (files) {
      out.objects.push_back(file_info(files));
      // The next pointer must be read before the node that holds it is destroyed.
      LIBMTP_file_t* next = files->next;
      LIBMTP_destroy_file_t(files);
      files = next;
    }
    return out;
  }

  std::optional<PhoneObjectInfo> object(const std::string& id) override {
    auto parsed = parse_id(id);
    if (!parsed) return std::nullopt;
    if (parsed->kind == MtpId::Root) return root();
    if (parsed->kind == MtpId::Storage) {
      // Fetches the storage list again, so a storage that has since disappeared is not found.
      if (LIBMTP_Get_Storage(dev_, LIBMTP_STORAGE_SORTBY_NOTSORTED) != 0) return std::nullopt;
      for (auto* s = dev_->storage; s; s = s->next)
        if (s->id == parsed->storage) return storage_info(s);
      return std::nullopt;
    }
    LIBMTP_file_t* f = LIBMTP_Get_Filemetadata(dev_, parsed->handle);
    take_errors();
    if (!f) return std::nullopt;
    auto info = file_info(f);
    LIBMTP_destroy_file_t(f);
    return info;
  }

  std::optional<std::string> read_part(const std::string& id, uint64_t offset, uint32_t max) override {
    auto parsed = parse_id(id);
    if (!parsed || parsed->kind != MtpId::Object) return std::nullopt;
    if (!partial_) {
      // Without partial reads only small objects can serve a head: they are read whole.
      if (offset != 0) return std::nullopt;
      // Each such call transfers the whole object and then cuts it to max, so a small head of a
      // large object is costly. Above 32 MiB, read_whole gives nothing.
      auto whole = read_whole(id, kWholeForHeadCap);
      if (whole && whole->size() > max) whole->resize(max);
      return whole;
    }
    unsigned char* data = nullptr;
    unsigned int size = 0;
    int rc = LIBMTP_GetPartialObject(dev_, parsed->handle, offset, max, &data, &size);
    take_errors();
    if (rc != 0) {
      std::free(data);
      return std::nullopt;
    }
    // Never returns more than max bytes, even if the phone reports a larger size.
    std::string out(reinterpret_cast<char*>(data), std::min<size_t>(size, max));
    std::free(data);
    return out;
  }

  std::optional<std::string> read_whole(const std::string& id, uint64_t cap) override {
    auto parsed = parse_id(id);
    if (!parsed || parsed->kind != MtpId::Object) return std::nullopt;
    // Looks up the metadata first, so folders and objects whose stated size is over the cap are
    // refused before any transfer starts.
    auto info = object(id);
    if (!info || info->is_container() || (info->size && *info->size > cap)) return std::nullopt;
    struct Sink {
      std::string data;
      uint64_t cap;
    } sink{{}, cap};
    if (info->size) sink.data.reserve(*info->size);
    auto put = [](void*, void* priv, uint32_t len, unsigned char* bytes, uint32_t* used) -> uint16_t {
      auto* s = static_cast<Sink*>(priv);
      // The stated size may be absent or wrong, so the cap is checked again for each chunk. The
      // error return stops the transfer, the call below then fails, and the partial data is
      // dropped.
      if (s->data.size() + len > s->cap) return LIBMTP_HANDLER_RETURN_ERROR;
      s->data.append(reinterpret_cast<char*>(bytes), len);
      *used = len;
      return LIBMTP_HANDLER_RETURN_OK;
    };
    int rc = LIBMTP_Get_File_To_Handler(dev_, parsed->handle, put, &sink, nullptr, nullptr);
    take_errors();
    if (rc != 0) return std::nullopt;
    return std::move(sink.data);
  }

  bool remove(const std::string& id) override {
    auto parsed = parse_id(id);
    if (!parsed || parsed->kind != MtpId::Object) return false;
    int rc = LIBMTP_Delete_Object(dev_, parsed->handle);
    take_errors();
    return rc == 0;
  }

  // A phone plugged into the same port again gets the same sysfs path but a new device number, so
  // the path alone does not show that this session is dead.
  bool gone() const override {
    std::error_code ec;
    if (!fs::exists(phone_.syspath, ec)) return true;
    return number_of(read_sys_text(fs::path(phone_.syspath) / "devnum").c_str()) != phone_.devnum;
  }

 private:
  static constexpr uint64_t kWholeForHeadCap = 32ull << 20;

  // Joins the whole stack into one line and clears it. An entry without text counts as "MTP
  // error". Callers that ignore the result still call this to empty the stack.
  std::string take_errors() {
    std::string text;
    for (auto* e = LIBMTP_Get_Errorstack(dev_); e; e = e->next) {
      if (!text.empty()) text += "; ";
      text += trimmed(text_or(e->error_text, "MTP error"));
    }
    LIBMTP_Clear_Errorstack(dev_);
    return sanitize_utf8(text);
  }

  LIBMTP_mtpdevice_t* dev_;
  UdevPhone phone_;
  bool partial_;
};

// If any setup step fails, monitor_ stays null and ok() is false; fd() and drain() may be used
// only when ok() is true.
class UdevHotplug : public PhoneHotplug {
 public:
  UdevHotplug() : udev_(udev_new()) {
    if (!udev_) return;
    monitor_.reset(udev_monitor_new_from_netlink(udev_.get(), "udev"));
    if (!monitor_ || udev_monitor_filter_add_match_subsystem_devtype(monitor_.get(), "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(monitor_.get()) < 0)
      monitor_.reset();
  }
  bool ok() const { return monitor_ != nullptr; }
  int fd() const override { return udev_monitor_get_fd(monitor_.get()); }
  // Reads until nothing is pending, so the descriptor stops being readable and a waiting loop does
  // not wake again for old events.
  void drain() override {
    while (udev_device* d = udev_monitor_receive_device(monitor_.get())) udev_device_unref(d);
  }

 private:
  UdevPtr<udev> udev_;
  // Declared after udev_, so it is destroyed first, while the context it came from is still held.
  UdevPtr<udev_monitor> monitor_;
};

class MtpBackend : public PhoneBackend {
 public:
  std::vector<PhoneDevice> list() override {
    std::vector<PhoneDevice> out;
    for (auto& p : list_udev_phones()) out.push_back(std::move(p.device));
    return out;
  }

  // Scans again rather than relying on the caller's copy, because only the id in it stays the same
  // across plugs.
  std::unique_ptr<PhoneSession> open(const PhoneDevice& device) override {
    std::optional<UdevPhone> found;
    for (auto& p : list_udev_phones())
      if (p.device.device_id == device.device_id) found = std::move(p);
    if (!found) throw PhoneOpenError(PhoneOpenStage::Open, "the device is no longer attached");
    // Checked before libmtp touches the phone, so that the user is told which kind of program to
    // close.
    if (held_through_usbfs(found->syspath))
      throw PhoneOpenError(PhoneOpenStage::Open,
                           "the phone is held by another program (for example gvfsd-mtp or a file manager); "
                           "close or unmount it there and try again");
    std::lock_guard lock(libmtp_mutex());
    init_libmtp();
    LIBMTP_raw_device_t* raw = nullptr;
    int count = 0;
    LIBMTP_error_number_t err = LIBMTP_Detect_Raw_Devices(&raw, &count);
    // libmtp allocates the array; this frees it on every way out, including the throws below.
    std::unique_ptr<LIBMTP_raw_device_t, decltype(&std::free)> raw_owner(raw, &std::free);
    // Finding no device is let through here: count is then 0, and the search below reports it with
    // a clearer message.
    if (err != LIBMTP_ERROR_NONE && err != LIBMTP_ERROR_NO_DEVICE_ATTACHED)
      throw PhoneOpenError(PhoneOpenStage::Open, "libmtp could not look for MTP devices (error " +
                                                     std::to_string(static_cast<int>(err)) + ")");
    LIBMTP_raw_device_t* match = nullptr;
    for (int i = 0; i < count; ++i)
      if (static_cast<int>(raw[i].bus_location) == found->busnum && raw[i].devnum == found->devnum) match = &raw[i];
    if (!match)
      throw PhoneOpenError(PhoneOpenStage::Open, "libmtp does not offer the phone as an MTP device");
    // The uncached mode skips reading the phone's full object list at opening, and
    // LIBMTP_Get_Files_And_Folders requires it.
    LIBMTP_mtpdevice_t* dev = LIBMTP_Open_Raw_Device_Uncached(match);
    if (!dev) {
      // Another program may have taken the phone since the first check, so the cause is looked up
      // again before the user is told to unlock it.
      std::string cause = held_through_usbfs(found->syspath)
                              ? "the phone is held by another program (for example gvfsd-mtp or a file manager)"
                              : "the phone did not accept an MTP session; unlock it and choose file transfer";
      throw PhoneOpenError(PhoneOpenStage::Open, cause);
    }
    return std::make_unique<MtpSession>(dev, std::move(*found));
  }

  std::unique_ptr<PhoneHotplug> watch() override {
    auto h = std::make_unique<UdevHotplug>();
    if (!h->ok()) return nullptr;
    return h;
  }
};

}  // namespace

std::unique_ptr<PhoneBackend> make_mtp_phone_backend() { return std::make_unique<MtpBackend>(); }

}  // namespace kolvanet
