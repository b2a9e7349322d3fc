#pragma once
// The registry of generic cloud providers behind the commands authorize_cloud, cloud_callback,
// list_cloud_files and is_cloud_connected. The three drives of the catalogue have commands of their
// own; no provider is registered by the application, so the four commands answer "Unknown provider".
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/cloud_file.h"

namespace kolvanet {

class CloudProvider {
 public:
  virtual ~CloudProvider() = default;
  virtual std::string provider_name() const = 0;
  virtual std::string authorize() = 0;
  // Throw with the text to show on failure.
  virtual void callback(const std::string& code) = 0;
  virtual std::vector<CloudFile> list_files(const std::string& path) = 0;
  virtual bool is_connected() = 0;
};

class CloudManager {
 public:
  // Creates the token folder with its parents (a failure is ignored); the registry starts empty.
  explicit CloudManager(const std::filesystem::path& token_dir);

  void register_provider(const std::string& id, std::unique_ptr<CloudProvider> provider);

  // Each throws CommandError "Unknown provider" for an id that is not registered, and the provider's
  // text when its operation fails. The registry's lock is held for the whole operation.
  std::string authorize(const std::string& id);
  bool callback(const std::string& id, const std::string& code);
  std::vector<CloudFile> list_files(const std::string& id, const std::optional<std::string>& path);
  bool is_connected(const std::string& id);

 private:
  CloudProvider& find(const std::string& id);
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<CloudProvider>> providers_;
};

}  // namespace kolvanet
