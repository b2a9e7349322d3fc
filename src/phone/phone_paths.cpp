/*
 * Builds the device-qualified catalogue path and strips it again; both directions measure the same
 * scheme, device id and slash.
 */
#include "phone/phone_paths.h"

namespace kolvanet {

namespace {
constexpr std::string_view kScheme = "mtp://";
}

std::string qualified_phone_path(std::string_view device_id, std::string_view phone_path) {
  std::string out;
  out.reserve(kScheme.size() + device_id.size() + 1 + phone_path.size());
  out.append(kScheme).append(device_id).append("/").append(phone_path);
  return out;
}

std::string phone_path_of(std::string_view device_id, std::string_view catalogue_path) {
  const size_t prefix = kScheme.size() + device_id.size() + 1;
  if (catalogue_path.size() > prefix && catalogue_path.substr(0, kScheme.size()) == kScheme &&
      catalogue_path.substr(kScheme.size(), device_id.size()) == device_id && catalogue_path[prefix - 1] == '/')
    return std::string(catalogue_path.substr(prefix));
  return std::string(catalogue_path);
}

}  // namespace kolvanet
