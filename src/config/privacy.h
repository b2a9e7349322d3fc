#pragma once
// The privacy agreement: one settings row, privacy_agreed = "1", written when the user accepts.
#include "db/database.h"

namespace kolvanet {

// True only when the row exists and holds exactly "1"; a failed read answers false.
bool get_privacy_agreed(Database& db);
// Stores the agreement; a failed write throws its database error.
void set_privacy_agreed(Database& db);

}  // namespace kolvanet
