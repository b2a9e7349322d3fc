#pragma once
// The cloud drives' state, one per application (made on first use through the handle): the HTTP
// client the connectors share, the refresh tokens Aliyun rotated during checks and the drives being indexed.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "base/app_handle.h"
#include "platform/http.h"

namespace kolvanet {

struct CloudState {
  std::mutex client_mutex;
  std::shared_ptr<http::Client> client;  // libcurl, made on first use; test builds may replace it

  // (token service, refresh token used up by verify_ali_token) → the token the provider handed out
  // for it. Pasted tokens are few; the map is emptied when it grows past a handful.
  std::mutex rotated_mutex;
  std::map<std::pair<std::string, std::string>, std::string> rotated;

  // The drives (source names) whose index run is under way: one run per drive at a time.
  std::mutex runs_mutex;
  std::set<std::string> running;
};

}  // namespace kolvanet
