// The one list of command areas. Each area registers its commands in its own file under
// src/commands/; add a line here when an area gains its first command.
#include "commands/dispatcher.h"
#include "commands/registry.h"

namespace kolvanet {

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    register_core_commands(t);
    register_source_commands(t);
    register_service_commands(t);
#if KOLVANET_TEST_BRIDGE
    register_test_commands(t);
#endif
    register_thumbnail_commands(t);
    register_index_commands(t);
    register_search_commands(t);
    register_timeline_commands(t);
    register_memory_commands(t);
    register_tag_commands(t);
    register_file_commands(t);
    register_report_commands(t);
    register_dev_commands(t);
    register_phone_commands(t);
    register_dedup_commands(t);
    register_cloud_commands(t);
    register_ai_commands(t);
    return t;
  }();
  return table;
}

}  // namespace kolvanet
