#pragma once
// One registration function per command area; the bodies live beside each in src/commands/.
namespace kolvanet {

class CommandTable;

void register_core_commands(CommandTable& t);    // core_commands.cpp
void register_source_commands(CommandTable& t);  // source_commands.cpp
void register_service_commands(CommandTable& t);  // service_commands.cpp

}  // namespace kolvanet
