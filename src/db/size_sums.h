#pragma once
// Sums of file sizes that never overflow, whatever the catalogue holds (SQLite's SUM fails with
// "integer overflow" once a total passes 2^63 − 1): each size is split into its high and low 32 bits,
// which SQLite sums as integers (they could overflow only past 2^31 rows), and the two sums are
// joined in 128 bits. A negative size counts as 0; a total beyond 2^64 − 1 is answered as 2^64 − 1.
#include <cstdint>
#include <limits>

#include "db/sqlite.h"

namespace kolvanet {

// The two columns of a size sum, for a SELECT list.
inline constexpr const char* kSizeSumColumns = "SUM(MAX(file_size, 0) >> 32), SUM(MAX(file_size, 0) & 4294967295)";

// The total of the two columns from `col` on (NULL, a sum over no row, is 0).
inline unsigned __int128 size_sum_at(const Statement& st, int col) {
  const __int128 high = st.is_null(col) ? 0 : st.int64(col);
  const __int128 low = st.is_null(col + 1) ? 0 : st.int64(col + 1);
  const __int128 total = high * (__int128{1} << 32) + low;
  return total < 0 ? 0 : static_cast<unsigned __int128>(total);
}

inline uint64_t capped_size(unsigned __int128 total) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return total > kMax ? kMax : static_cast<uint64_t>(total);
}

}  // namespace kolvanet
