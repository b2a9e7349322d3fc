// The asset report and its drill-down lists. They read through one of the pooled reading
// connections, so a report does not hold up the commands that read through the main one.
#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "db/database.h"
#include "platform/clock.h"
#include "report/report.h"

namespace kolvanet {

void register_report_commands(CommandTable& t) {
  t.add("generate_report",
        [](Database& db, Clock& clock) {
          auto c = db.pooled_conn();
          auto helper = db.try_pooled_conn();  // a second one, when free, reads beside the first
          return build_report(*c, clock.now(), helper ? &**helper : nullptr);
        },
        State<Database>{"db"}, State<Clock>{"clock"});
  t.add("get_large_files", [](Database& db) { return list_large_files(*db.pooled_conn()); }, State<Database>{"db"});
  t.add("get_dust_files_by_year",
        [](Database& db, Clock& clock, int32_t year) { return list_dust_files_of_year(*db.pooled_conn(), year, clock.now()); },
        State<Database>{"db"}, State<Clock>{"clock"}, Arg<int32_t>{"year"});
}

}  // namespace kolvanet
