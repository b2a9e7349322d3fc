#pragma once
// This machine's identity in the catalogue: computed and stored by init_device_info, which also arms
// the error reporter and sends the install report; read back by get_device_id.
#include <string>

#include "db/database.h"
#include "platform/device_identity.h"

namespace kolvanet {

// Computes the device id and name, stores them (device_id, device_name; write failures ignored),
// arms the error reporter and queues the install report. Never fails.
void init_device_info(Database& db, const DeviceSources& sources = system_device_sources());
// The stored device id, or "" when there is none or it cannot be read.
std::string get_device_id(Database& db);

}  // namespace kolvanet
