#pragma once
// One registration function per command area; the bodies live beside each in src/commands/.
namespace kolvanet {

class CommandTable;

void register_core_commands(CommandTable& t);    // core_commands.cpp
void register_source_commands(CommandTable& t);  // source_commands.cpp
void register_service_commands(CommandTable& t);  // service_commands.cpp
#if KOLVANET_TEST_BRIDGE
void register_test_commands(CommandTable& t);  // test_commands.cpp (test builds only)
#endif
void register_thumbnail_commands(CommandTable& t);  // thumbnail_commands.cpp
void register_index_commands(CommandTable& t);  // index_commands.cpp
void register_search_commands(CommandTable& t);    // search_commands.cpp
void register_timeline_commands(CommandTable& t);  // timeline_commands.cpp
void register_memory_commands(CommandTable& t);    // memory_commands.cpp
void register_tag_commands(CommandTable& t);       // tag_commands.cpp
void register_file_commands(CommandTable& t);      // file_commands.cpp
void register_report_commands(CommandTable& t);    // report_commands.cpp
void register_dev_commands(CommandTable& t);       // dev_commands.cpp
void register_phone_commands(CommandTable& t);  // phone_commands.cpp
void register_dedup_commands(CommandTable& t);  // dedup_commands.cpp
void register_cloud_commands(CommandTable& t);  // cloud_commands.cpp
void register_ai_commands(CommandTable& t);     // ai_commands.cpp

}  // namespace kolvanet
