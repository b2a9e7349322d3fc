#pragma once
// A long run of write transactions on one catalogue, such as the scan of a drive. While a BulkWrite
// lives, the writing connection keeps a larger page cache (pages of the indexes are rewritten by
// batch after batch) and makes no checkpoint inside its commits. The writer calls after_commit()
// after each transaction, outside WRITE_LOCK; once the log has grown past a threshold, that copies it
// back into the database with a passive checkpoint on a reading connection, which neither waits for
// nor holds up readers and writers. So a page rewritten by many batches is copied once, and no writer
// waits behind the write lock for a checkpoint. Nothing of it is stored: a process that ends in the
// middle leaves the catalogue as its committed transactions made it.
#include <cstdint>

#include "db/database.h"

namespace kolvanet {

class BulkWrite {
 public:
  explicit BulkWrite(Database& db);
  // Restores the writing connection's settings (the last session to end) and checkpoints.
  ~BulkWrite();
  BulkWrite(const BulkWrite&) = delete;
  BulkWrite& operator=(const BulkWrite&) = delete;

  // Checkpoints when the log holds more than kCheckpointFrames pages. Never throws.
  void after_commit();

  // Page cache of the writing connection during a session, in KiB.
  static constexpr int64_t kCacheKib = 131072;
  static constexpr int kCheckpointFrames = 8192;

 private:
  void checkpoint();
  Database& db_;
};

}  // namespace kolvanet
