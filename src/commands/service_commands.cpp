// Commands of the configuration and service client: privacy agreement, device identity, feedback and
// update state.
#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "config/device_info.h"
#include "config/privacy.h"
#include "config/service_client.h"
#include "config/update_state.h"
#include "db/database.h"

namespace kolvanet {

// The feedback commands still decode `deviceId`, but talk to the service with the device id stored by
// init_device_info. `get_device_id` answers that stored id ("" before init_device_info): the page sends
// no feedback command while it has none.
void register_service_commands(CommandTable& t) {
  t.add("check_feedback_unread", [](Database& db, const std::string&) {
    return check_feedback_unread(service_config(db), get_device_id(db));
  }, State<Database>{"db"}, Arg<std::string>{"deviceId"});
  t.add("get_feedback_messages", [](Database& db, const std::string&) {
    return get_feedback_messages(service_config(db), get_device_id(db));
  }, State<Database>{"db"}, Arg<std::string>{"deviceId"});
  t.add("get_device_id", [](Database& db) { return get_device_id(db); }, State<Database>{"db"});
  t.add("get_privacy_agreed", [](Database& db) { return get_privacy_agreed(db); }, State<Database>{"db"});
  t.add("get_update_state", [](Database& db) { return get_update_state(db); }, State<Database>{"db"});
  t.add("init_device_info", [](Database& db) { init_device_info(db); }, State<Database>{"db"});
  t.add("mark_feedback_read", [](Database& db, const std::string&) {
    mark_feedback_read(service_config(db), get_device_id(db));
  }, State<Database>{"db"}, Arg<std::string>{"deviceId"});
  t.add("mark_update_ignored", [](Database& db) { mark_update_ignored(db); }, State<Database>{"db"});
  t.add("send_feedback", [](Database& db, const std::string&, const std::string& content) {
    send_feedback(service_config(db), get_device_id(db), content);
  }, State<Database>{"db"}, Arg<std::string>{"deviceId"}, Arg<std::string>{"content"});
  t.add("set_privacy_agreed", [](Database& db) { set_privacy_agreed(db); }, State<Database>{"db"});
  t.add("set_update_available", [](Database& db, const std::string& version) {
    set_update_available(db, version);
  }, State<Database>{"db"}, Arg<std::string>{"version"});
}

}  // namespace kolvanet
