#pragma once
// The cloud drives' state, one per application (made on first use through the handle): the HTTP
// client the connectors share, the refresh tokens Aliyun rotated during checks, the drives being
// indexed and the user's removals of their data, which stop what the drives' runs would still write.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/app_handle.h"
#include "cloud/cloud_run.h"
#include "db/database.h"
#include "platform/http.h"

namespace kolvanet {

struct CloudState {
  std::mutex client_mutex;
  std::shared_ptr<http::Client> client;  // libcurl, made on first use; the tests may replace it

  // (token service, refresh token used up by verify_ali_token) → the token the provider handed out
  // for it. Pasted tokens are few; the map is emptied when it grows past a handful.
  std::mutex rotated_mutex;
  std::map<std::pair<std::string, std::string>, std::string> rotated;

  // The drives (source names) whose index run is under way, with the run's number: one run per drive
  // at a time.
  std::mutex runs_mutex;
  std::map<std::string, uint64_t> running;
  uint64_t runs_started = 0;

  // The user's removals: of each drive's data, and of all data. A run or a thumbnail thread notes the
  // counts when it starts and writes nothing once one has moved on (CloudStopMark).
  std::mutex removals_mutex;
  std::map<std::string, uint64_t> removals;
  uint64_t removals_of_all = 0;
};

// What a run or a thumbnail thread of one drive may still write: nothing, once the user removed that
// drive's data or all data after it started. Every write of a run takes the write lock and then asks
// (write_lock); a removal counts itself before it takes the write lock, so whatever a run writes
// after a removal began is refused, and whatever it wrote before is removed with the rest.
class CloudStopMark {
 public:
  CloudStopMark(const AppHandle& app, std::string source);

  bool stopped() const;
  // WRITE_LOCK and the writing connection; throws CloudRunStopped once stopped.
  WriteGuard write_lock(Database& db) const;
  // Runs `write` (a file outside the catalogue, a thumbnail) unless stopped, holding off removals
  // meanwhile; answers whether it ran.
  template <typename F>
  bool unless_stopped(F&& write) const {
    std::lock_guard lock(state_->removals_mutex);
    if (stopped_locked()) return false;
    write();
    return true;
  }

 private:
  bool stopped_locked() const;
  std::shared_ptr<CloudState> state_;
  std::string source_;
  uint64_t drive_removals_ = 0, all_removals_ = 0;
};

// Counts a removal of one drive's data (`source`) or of all data (none): the runs and thumbnail
// threads of those drives write nothing more, and a new run of the drive may start at once. Called
// before the removal takes the write lock.
void stop_cloud_work(const AppHandle& app, const std::optional<std::string>& source);

}  // namespace kolvanet
