#pragma once
// Memories: photos and videos of today's date, of the week around it and of this month in earlier
// years, at most one memory per year and five in all, nearest years first.
#include <ctime>
#include <vector>

#include "queries/records.h"
#include "db/sqlite.h"

namespace kolvanet {

std::vector<MemoryItem> build_memories(Connection& c, std::time_t now);

}  // namespace kolvanet
