/*
 * Overwrites the process-wide data directory slot under its own mutex, whatever it held before.
 */
#include "platform/data_dir_testing.h"

#include "platform/data_dir.h"

namespace kolvanet {

void replace_data_dir_for_testing(const std::filesystem::path& dir) {
  DataDirSlot& slot = DataDirSlot::process();
  std::lock_guard lock(slot.mutex_);
  slot.dir_ = dir;
}

}  // namespace kolvanet
