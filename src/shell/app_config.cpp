/*
 * Turns the two service settings into the context the shell starts from: the base address yields
 * both the link pattern and the update manifest address. The asset table is held by pointer, so it
 * must outlive the context.
 */
#include "shell/app_config.h"

#include "config/service_settings.h"

#include "shell/assets.h"

namespace kolvanet {

ServiceSettings service_settings(Database& db) {
  return ServiceSettings{service_base_url(db), updater_public_key(db)};
}

std::string open_link_pattern(std::string_view base) {
  constexpr std::string_view scheme = "https://";
  if (!base.starts_with(scheme)) return {};
  std::string_view host = base.substr(scheme.size());
  if (host.empty()) return {};
  std::string escaped;
  for (char c : host) {
    // A host is letters, digits, '-' and '.'; anything else (a port, a path, a user) is refused.
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    // Unescaped, a dot would match any character: host a.b becomes a\.b, which refuses axb.
    if (c == '.') escaped += "\\.";
    else if (plain) escaped += c;
    else return {};
  }
  return "https://" + escaped + "/(privacy|terms)\\.html";
}

bool AppContext::open_link_allowed(std::string_view url) const {
  // An unusable base address leaves the regex default-constructed, so the empty pattern is what
  // refuses every link. A match must cover the whole address, so an added query fails.
  if (open_link_pattern.empty()) return false;
  return std::regex_match(url.begin(), url.end(), open_link_regex);
}

AppContext build_app_context(const AssetTable& assets, const ServiceSettings& settings) {
  AppContext c;
  c.open_link_pattern = open_link_pattern(settings.service_base_url);
  if (!c.open_link_pattern.empty()) c.open_link_regex = std::regex(c.open_link_pattern, std::regex::ECMAScript);
  c.updater.endpoints = {settings.service_base_url + "/updates/update.json"};
  c.updater.public_key = settings.updater_public_key;
  c.capabilities = &main_window_capabilities();
  c.assets = &assets;
  c.script_hash = std::string(assets.script_hash());
  return c;
}

}  // namespace kolvanet
