#pragma once
// One registration function per command area; the bodies live beside each in src/commands/.
namespace kolvanet {

class CommandTable;

void register_core_commands(CommandTable& t);   // core_commands.cpp
void register_index_commands(CommandTable& t);  // index_commands.cpp

}  // namespace kolvanet
