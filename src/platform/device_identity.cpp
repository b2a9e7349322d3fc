/*
 * Derives a short id and a display name for the machine from small system files and its host name.
 * All reading goes through the two callbacks of DeviceSources, and a callback left unset counts as
 * one that has no answer. Both results run down a chain of fallbacks that ends in a fixed text, so
 * neither is ever empty.
 */
#include "platform/device_identity.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>

#include "base/utf8.h"

namespace kolvanet {

namespace {

constexpr size_t kMaxSourceFile = 4096;

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The first line of a file, trimmed; none when absent or empty.
std::optional<std::string> first_line(const DeviceSources& src, const char* path) {
  auto content = src.read_file ? src.read_file(path) : std::nullopt;
  if (!content) return std::nullopt;
  // Without a newline find() gives npos, and substr then takes the whole content.
  std::string line = trim(std::string_view(*content).substr(0, content->find('\n')));
  if (line.empty()) return std::nullopt;
  return sanitize_utf8(line);
}

std::string sha256_hex(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    // High half first, so the byte 0xA7 becomes "a7".
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace

DeviceSources system_device_sources() {
  DeviceSources s;
  s.read_file = [](const std::string& path) -> std::optional<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content(kMaxSourceFile, '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    // A file shorter than the buffer ends the read early, so gcount() gives the true length; a
    // longer one is cut at kMaxSourceFile.
    content.resize(static_cast<size_t>(in.gcount()));
    return content;
  };
  s.host_name = []() -> std::optional<std::string> {
    char buf[HOST_NAME_MAX + 1] = {};
    // The last byte is kept out of the call and stays zero, so the name is terminated even if it
    // was cut short.
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    return std::string(buf);
  };
  return s;
}

std::optional<std::string> read_machine_id(const DeviceSources& src) {
  if (auto id = first_line(src, kMachineIdFile)) return id;
  return first_line(src, kDbusMachineIdFile);
}

std::optional<std::string> read_host_name(const DeviceSources& src) {
  auto name = src.host_name ? src.host_name() : std::nullopt;
  if (!name || name->empty() || !is_valid_utf8(*name)) return std::nullopt;
  return name;
}

std::string compute_device_id(const DeviceSources& src) {
  // The text hashed here is the identity: with no machine id and the host name "box" it is
  // "box-windows-kolvanet", and altering the suffix would give such machines a new id.
  std::string source = read_machine_id(src).value_or(read_host_name(src).value_or("unknown") + "-windows-kolvanet");
  return sha256_hex(source).substr(0, 16);
}

std::string read_device_name(const DeviceSources& src) {
  auto vendor = first_line(src, kDmiVendorFile);
  auto product = first_line(src, kDmiProductFile);
  if (vendor && product) return *vendor + " " + *product;
  if (auto host = read_host_name(src)) return *host;
  return "Windows 电脑";
}

}  // namespace kolvanet
