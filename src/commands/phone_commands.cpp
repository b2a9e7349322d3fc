// Commands about phones: the phones recorded as attached, and scan requests handed to the device
// monitor. Bodies in src/phone/phone_requests.cpp.
#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "phone/phone_requests.h"

namespace kolvanet {

void register_phone_commands(CommandTable& t) {
  t.add("get_online_phones", [](Database& db) { return get_online_phones(db); }, State<Database>{"db"});
  t.add("index_phone_files",
        [](const AppHandle& app, const std::string& device_id, const std::string& model) {
          index_phone_files(app, device_id, model);
        },
        App{}, Arg<std::string>{"deviceId"}, Arg<std::string>{"model"});
}

}  // namespace kolvanet
