#pragma once
// The timeline: pictures, videos, documents and audio, newest first, a page at a time, with its
// total, and the span of years the page's year filter offers.
#include <cstdint>
#include <optional>
#include <string>

#include "db/database.h"
#include "queries/records.h"

namespace kolvanet {

// One page of the four classes (or of `file_type` alone; "all" or none for the four), optionally
// of the years year_from..year_to (year_to defaults to year_from) by modification time. A negative
// limit answers every row from the offset; a failed count answers a total of 0.
TimelinePage timeline_page(Database& db, const std::optional<std::string>& file_type,
                           std::optional<int32_t> year_from, std::optional<int32_t> year_to, int64_t limit,
                           int64_t offset);

// The smallest and largest modification year from 2000 on of the four classes (or of `file_type`
// alone; none for another class); both empty when there is none or the query fails.
YearRange timeline_year_range(Database& db, const std::optional<std::string>& file_type);

}  // namespace kolvanet
