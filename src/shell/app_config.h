#pragma once
// The application context: the compiled-in configuration the shell starts from (identity, the one
// window, the open-link and updater settings, the embedded page and the window's capabilities).
// Two values are settings rather than literals: the service's base address and the updater's public
// key (key_value rows with built-in defaults, src/config/service_settings.h).
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/capabilities.h"

namespace kolvanet {

class AssetTable;

struct AppIdentity {
  std::string product_name = "Vessimo";
  std::string version = "1.8.0";
  std::string identifier = "com.kolvanet.app";
};

struct WindowConfig {
  std::string label = "main";
  std::string start_page = "index.html";
  std::string title = "Vessimo\u2014\u60a8\u7684\u4e2a\u4eba\u6570\u5b57\u8d44\u4ea7\u4e13\u5c5e\u7ba1\u5bb6";
  int width = 1400;
  int height = 900;
  bool centred = true;
  bool resizable = true;
  bool decorations = true;
  bool zoom_keys = false;
};

struct UpdaterEndpoint {
  std::vector<std::string> endpoints;  // the release manifest addresses
  std::string public_key;              // minisign public key (base64 text of the key file)
  std::string install_mode = "basicUi";
};

// The two settings of the maker's service that the shell uses.
struct ServiceSettings {
  std::string service_base_url;    // https address, scheme and host only, no trailing slash
  std::string updater_public_key;  // 152 characters of base64
};

class Database;
// The two settings as the catalogue holds them (or their defaults).
ServiceSettings service_settings(Database& db);

// The whole-address pattern of the open-link facility: the https privacy and terms pages on the host
// of the service's base address, every regex character of the host escaped. Empty when the base
// address is not "https://" + host.
std::string open_link_pattern(std::string_view service_base_url);

struct AppContext {
  AppIdentity identity;
  WindowConfig window;
  std::string open_link_pattern;
  std::regex open_link_regex;
  UpdaterEndpoint updater;
  const CapabilitySet* capabilities = nullptr;
  const AssetTable* assets = nullptr;
  std::string script_hash;  // the page script's hash source

  // Whether the open-link facility may open this address.
  bool open_link_allowed(std::string_view url) const;
};

AppContext build_app_context(const AssetTable& assets, const ServiceSettings& settings);

}  // namespace kolvanet
