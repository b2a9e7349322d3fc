#pragma once
// Puts a scripted HTTP client (platform/http_fake.h) in place of the cloud connectors' libcurl client
// of one application. Lives in the test-support library: a release build has no way to replace it.
#include <memory>
#include <mutex>
#include <utility>

#include "base/app_handle.h"
#include "cloud/cloud_state.h"
#include "platform/http.h"

namespace kolvanet {

inline void set_cloud_http_client_for_testing(const AppHandle& app, std::shared_ptr<http::Client> client) {
  auto& state = app.shared<CloudState>();
  std::lock_guard lock(state.client_mutex);
  state.client = std::move(client);
}

}  // namespace kolvanet
