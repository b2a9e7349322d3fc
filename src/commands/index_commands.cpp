// Commands of file indexing.
#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "indexer/drive_list.h"

namespace kolvanet {

void register_index_commands(CommandTable& t) {
  t.add("detect_drives", [] { return detect_drives(); });
}

}  // namespace kolvanet
