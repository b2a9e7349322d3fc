// Commands of the application core.
#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "platform/data_dir.h"

namespace kolvanet {

void register_core_commands(CommandTable& t) {
  t.add("get_storage_path", [] { return get_storage_path(); });
}

}  // namespace kolvanet
