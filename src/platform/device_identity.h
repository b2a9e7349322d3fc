#pragma once
// What this machine tells about itself: its machine id (systemd's /etc/machine-id, or D-Bus's
// /var/lib/dbus/machine-id), its maker and model (the DMI table in sysfs) and its host name. Read
// from files and the kernel only; no child process. The readers are injectable for tests.
#include <functional>
#include <optional>
#include <string>

namespace kolvanet {

struct DeviceSources {
  // The content of a file, or none when it cannot be read.
  std::function<std::optional<std::string>(const std::string& path)> read_file;
  // The host name, or none when it cannot be read.
  std::function<std::optional<std::string>()> host_name;
};

// The real machine: files and gethostname().
DeviceSources system_device_sources();

inline constexpr const char* kMachineIdFile = "/etc/machine-id";
inline constexpr const char* kDbusMachineIdFile = "/var/lib/dbus/machine-id";
inline constexpr const char* kDmiVendorFile = "/sys/class/dmi/id/sys_vendor";
inline constexpr const char* kDmiProductFile = "/sys/class/dmi/id/product_name";

// The machine id (first line, white space trimmed), from the first of the two files that gives a
// non-empty one.
std::optional<std::string> read_machine_id(const DeviceSources& src);
// The host name when readable, non-empty and valid UTF-8.
std::optional<std::string> read_host_name(const DeviceSources& src);

// The first 16 lower-case hexadecimal digits of SHA-256 over the machine id; without one, over the
// host name (or "unknown") followed by "-windows-kolvanet".
std::string compute_device_id(const DeviceSources& src);
// Maker, one space and model from the DMI table when both are non-empty after trimming; else the
// host name; else "Windows 电脑".
std::string read_device_name(const DeviceSources& src);

}  // namespace kolvanet
