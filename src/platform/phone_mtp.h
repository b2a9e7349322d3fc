#pragma once
// Phones over MTP on Linux: listed from udev (USB devices that libmtp's udev rules mark with
// ID_MTP_DEVICE=1), without opening them; opened through libmtp, one session per phone. Hot-plug
// notifications come from a udev monitor.
#include <memory>
#include <string>
#include <string_view>

#include "platform/phone_backend.h"

namespace kolvanet {

// The device id of a phone: "mtp:" vendor ":" product ":" serial, or ":port-" and the USB port path
// when the phone has no serial; bus and device numbers change on every plug and are never used.
std::string mtp_device_id(std::string_view vendor_id, std::string_view product_id, std::string_view serial,
                          std::string_view port_path);

std::unique_ptr<PhoneBackend> make_mtp_phone_backend();

}  // namespace kolvanet
