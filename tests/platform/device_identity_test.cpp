/*
 * Checks how a device's id and display name are derived from a few system files and the host name.
 * The tests feed both functions through a fake set of sources and compare ids with a hash computed
 * here; the last test reads the real machine.
 */
#include "platform/device_identity.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <map>

namespace kolvanet {
namespace {

// The first 8 of the 32 SHA-256 bytes as lower-case hex, which makes 16 characters. The padding in
// "%02x" matters: byte 0x0a must give "0a", or the length would vary.
std::string sha16(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  char buf[3];
  std::string out;
  for (int i = 0; i < 8; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", d[i]);
    out += buf;
  }
  return out;
}

// The lambdas capture copies, so the sources stay usable after the arguments are gone. A path not
// in the map reads as nullopt, which differs from a file that exists but is empty.
DeviceSources fake(std::map<std::string, std::string> files, std::optional<std::string> host) {
  DeviceSources s;
  s.read_file = [files](const std::string& p) -> std::optional<std::string> {
    auto it = files.find(p);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  s.host_name = [host] { return host; };
  return s;
}

// The machine-id file is tried first, then the D-Bus one, then the host name with a suffix. File
// texts are trimmed, and one that is blank after that counts as absent. A host name that is
// missing, empty or not valid UTF-8 is replaced by "unknown".
TEST(DeviceIdentity, IdFromMachineIdOrHostName) {
  const std::string mid = "4c4c4544003710548032b4c04f4e3432";
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::optional<std::string> host;
    std::string source;
  } cases[] = {
      {"machine-id", {{kMachineIdFile, mid + "\n"}}, "box", mid},
      {"padded", {{kMachineIdFile, "  " + mid + " \r\n\n"}}, "box", mid},
      {"dbus fallback", {{kDbusMachineIdFile, mid + "\n"}}, "box", mid},
      {"empty then dbus", {{kMachineIdFile, "\n"}, {kDbusMachineIdFile, "abc\n"}}, "box", "abc"},
      {"absent", {}, "box", "box-windows-kolvanet"},
      {"empty", {{kMachineIdFile, ""}, {kDbusMachineIdFile, "  \n"}}, "box", "box-windows-kolvanet"},
      {"no host", {}, std::nullopt, "unknown-windows-kolvanet"},
      {"empty host", {}, std::string(""), "unknown-windows-kolvanet"},
      {"invalid host", {}, std::string("b\xff"), "unknown-windows-kolvanet"},
  };
  for (const auto& c : cases) {
    std::string id = compute_device_id(fake(c.files, c.host));
    EXPECT_EQ(id, sha16(c.source)) << c.what;
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

// Vendor and product are trimmed and joined by a space, but only if both have text; otherwise the
// host name is used. A lone "\xc3" starts a two-byte UTF-8 character that never ends, so it counts
// as no host name.
TEST(DeviceIdentity, NameFromDmiOrHostName) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::optional<std::string> host;
    std::string name;
  } cases[] = {
      {"present", {{kDmiVendorFile, "LENOVO\n"}, {kDmiProductFile, "20XW0026GE\n"}}, "box", "LENOVO 20XW0026GE"},
      {"padded", {{kDmiVendorFile, "  Dell Inc. \r\n"}, {kDmiProductFile, "\tXPS 13 9310  \n"}}, "box",
       "Dell Inc. XPS 13 9310"},
      {"vendor only", {{kDmiVendorFile, "QEMU\n"}}, "box", "box"},
      {"empty model", {{kDmiVendorFile, "QEMU\n"}, {kDmiProductFile, "   \n"}}, "box", "box"},
      {"absent", {}, "box", "box"},
      {"nothing", {}, std::nullopt, "Windows 电脑"},
      {"invalid host", {}, std::string("\xc3"), "Windows 电脑"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_device_name(fake(c.files, c.host)), c.name) << c.what;
}

// The values differ between machines, so only the length of the id and the presence of a name can
// be checked.
TEST(DeviceIdentity, RealMachineGivesAnId) {
  auto id = compute_device_id(system_device_sources());
  EXPECT_EQ(id.size(), 16u);
  EXPECT_FALSE(read_device_name(system_device_sources()).empty());
}

}  // namespace
}  // namespace kolvanet
