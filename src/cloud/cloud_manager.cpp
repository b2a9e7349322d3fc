/*
 * Forwards each operation to the provider registered under an id, holding one non-recursive mutex
 * from lookup to return, so a provider must not call back into the same manager.
 */
#include "cloud/cloud_manager.h"

#include "base/errors.h"

namespace kolvanet {

CloudManager::CloudManager(const std::filesystem::path& token_dir) {
  std::error_code ec;
  std::filesystem::create_directories(token_dir, ec);
}

void CloudManager::register_provider(const std::string& id, std::unique_ptr<CloudProvider> provider) {
  std::lock_guard lock(mutex_);
  providers_[id] = std::move(provider);
}

// Takes no lock: the caller holds mutex_ for as long as it uses the reference, because registering
// the id again destroys the old provider.
CloudProvider& CloudManager::find(const std::string& id) {
  auto it = providers_.find(id);
  if (it == providers_.end()) throw CommandError("Unknown provider");
  return *it->second;
}

std::string CloudManager::authorize(const std::string& id) {
  std::lock_guard lock(mutex_);
  return find(id).authorize();
}

bool CloudManager::callback(const std::string& id, const std::string& code) {
  std::lock_guard lock(mutex_);
  auto& p = find(id);
  try {
    p.callback(code);
  } catch (const std::exception& e) {
    // Turns the provider's own exception type into CommandError, keeping only its text.
    throw CommandError(e.what());
  }
  return true;
}

std::vector<CloudFile> CloudManager::list_files(const std::string& id, const std::optional<std::string>& path) {
  std::lock_guard lock(mutex_);
  auto& p = find(id);
  try {
    return p.list_files(path.value_or("/"));
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
}

bool CloudManager::is_connected(const std::string& id) {
  std::lock_guard lock(mutex_);
  return find(id).is_connected();
}

}  // namespace kolvanet
