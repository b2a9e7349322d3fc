// `phone_diag`: what the catalogue holds about phones, for diagnosing phone indexing. The queries
// are in queries/phone_diagnostics.h.
#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "db/database.h"
#include "queries/phone_diagnostics.h"

namespace kolvanet {

void register_dev_commands(CommandTable& t) { t.add("phone_diag", phone_diagnostics, State<Database>{"db"}); }

}  // namespace kolvanet
