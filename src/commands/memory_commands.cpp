// `get_memories`: the memories strip of the home page.
#include "commands/dispatcher.h"
#include "queries/memories.h"
#include "commands/registry.h"
#include "db/database.h"
#include "platform/clock.h"

namespace kolvanet {

void register_memory_commands(CommandTable& t) {
  t.add("get_memories", [](Database& db, Clock& clock) { return build_memories(*db.conn(), clock.now()); },
        State<Database>{"db"}, State<Clock>{"clock"});
}

}  // namespace kolvanet
