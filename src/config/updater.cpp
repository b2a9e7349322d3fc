/*
 * Finds, verifies and starts application updates. A check fetches the manifest, compares its
 * version with the running one and picks the entry for this platform; installing downloads that
 * entry's package, checks its signature, starts it and ends the process. The overloads taking a
 * configuration do the work, while those taking the application handle build that configuration
 * from the open database first. A package keeps the ".part" name until its signature holds, so a
 * file under the final name has passed the check.
 */
#include "config/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "base/errors.h"
#include "config/error_reporter.h"
#include "config/minisign.h"
#include "config/service_settings.h"
#include "db/database.h"
#include "platform/data_dir.h"
#include "platform/unix_io.h"

namespace kolvanet {

namespace {

constexpr const char* kInvalidManifest = "Could not fetch a valid release JSON from the remote";

struct Version {
  std::vector<uint64_t> core;        // major, minor, patch
  std::vector<std::string> pre;      // pre-release identifiers
};

// Accepts plain decimal digits without leading zeros: "10" is a number, "010" and "1a" are not.
// The limit of 18 digits keeps the value within 64 bits, so stoull cannot overflow.
std::optional<uint64_t> number(const std::string& s) {
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  return std::stoull(s);
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, sep)) out.push_back(part);
  // getline yields no empty piece after a final separator. Adding it lets "1.2.3." give four parts
  // and be rejected, instead of passing as 1.2.3.
  if (!s.empty() && s.back() == sep) out.emplace_back();
  return out;
}

// Takes "v1.9.0-rc.2+b7" apart as core 1, 9, 0 and pre-release "rc", "2". The build part is cut
// off before the dash is looked for, so a dash inside it does not start a pre-release. None means
// the text is not a version.
std::optional<Version> parse_version(std::string s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.erase(0, 1);
  s = s.substr(0, s.find('+'));  // build metadata does not order
  Version v;
  size_t dash = s.find('-');
  if (dash != std::string::npos) {
    v.pre = split(s.substr(dash + 1), '.');
    for (const auto& id : v.pre)
      if (id.empty()) return std::nullopt;
    s.resize(dash);
  }
  for (const auto& part : split(s, '.')) {
    auto n = number(part);
    if (!n) return std::nullopt;
    v.core.push_back(*n);
  }
  if (v.core.size() != 3) return std::nullopt;
  return v;
}

// Answers -1, 0 or 1. A version without pre-release identifiers ranks above one that has them, so
// 1.9.0 follows 1.9.0-rc.2. Otherwise the first differing identifier decides: numbers compare by
// value, so rc.2 comes before rc.10, a number ranks below text, and text compares by bytes. If all
// shared identifiers are equal, the longer list ranks higher.
int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    auto na = number(a[i]), nb = number(b[i]);
    if (na && nb && *na != *nb) return *na < *nb ? -1 : 1;
    if (na && !nb) return -1;
    if (!na && nb) return 1;
    if (!na && !nb && a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::shared_ptr<http::Client> client_of(const UpdaterConfig& cfg) {
  return cfg.client ? cfg.client : http::make_curl_client();
}

// An absent or null member gives the empty text; a member of another type makes the whole manifest
// invalid.
std::string text_or_empty(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) throw CommandError(kInvalidManifest);
  return it->get<std::string>();
}

// A name for files of one version: the characters of a version, nothing that walks paths.
std::string file_stem(const std::string& version) {
  std::string out = "vessimo-update-";
  // The version comes from the manifest, so a slash in it must not reach the path: "1.9.0+a/b"
  // gives "1.9.0_a_b".
  for (char c : version) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
  return out;
}

// The common way out for a failure once the download has begun: removes the file, reports the
// reason and throws it. A failed removal is ignored so that the real reason gets through.
[[noreturn]] void refuse(const std::filesystem::path& part, const std::string& why) {
  std::error_code ec;
  std::filesystem::remove(part, ec);
  report_error("[updater] " + why);
  throw CommandError(why);
}

}  // namespace

std::optional<int> compare_versions(const std::string& a, const std::string& b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  // The vectors compare number by number from the left, so 1.10.0 is newer than 1.9.3.
  if (va->core != vb->core) return va->core < vb->core ? -1 : 1;
  return compare_pre(va->pre, vb->pre);
}

UpdaterConfig updater_config(Database& db, const std::filesystem::path& data_dir) {
  UpdaterConfig cfg;
  cfg.manifest_url = service_base_url(db) + "/updates/update.json";
  cfg.public_key = updater_public_key(db);
  cfg.current_version = std::string(kAppVersion);
  cfg.download_dir = data_dir / "updates";
  return cfg;
}

// None means that there is nothing to install: the server answered 204, or the offered version is
// equal or older. Whatever prevents a clear answer throws CommandError.
std::optional<UpdateRelease> updater_check(const UpdaterConfig& cfg) {
  http::Request req;
  req.url = cfg.manifest_url;
  req.headers = {{"Accept", "application/json"}};
  req.timeouts = cfg.timeouts;
  req.max_body = 1u << 20;
  http::Response resp;
  try {
    resp = client_of(cfg)->perform(req);
  } catch (const http::HttpError& e) {
    throw CommandError(std::string("error sending request for url (") + req.url + "): " + e.what());
  }
  if (resp.status == 204) return std::nullopt;
  if (!resp.ok()) throw CommandError(kInvalidManifest);
  auto json = nlohmann::json::parse(resp.body, nullptr, false);
  if (!json.is_object() || !json.contains("version") || !json["version"].is_string() || !json.contains("platforms") ||
      !json["platforms"].is_object())
    throw CommandError(kInvalidManifest);
  UpdateRelease release;
  release.version = json["version"].get<std::string>();
  release.notes = text_or_empty(json, "notes");
  release.pub_date = text_or_empty(json, "pub_date");
  auto order = compare_versions(release.version, cfg.current_version);
  // A version that cannot be parsed, offered or running, counts as a bad manifest and not as "no
  // update".
  if (!order) throw CommandError(kInvalidManifest);
  // This comes before the platform lookup, so a manifest without this platform is an error only
  // when it offers a newer version.
  if (*order <= 0) return std::nullopt;
  const auto& platforms = json["platforms"];
  auto it = platforms.find(cfg.platform_key);
  if (it == platforms.end())
    throw CommandError("the platform `" + cfg.platform_key + "` was not found in the release manifest");
  if (!it->is_object() || !it->contains("url") || !(*it)["url"].is_string() || !it->contains("signature") ||
      !(*it)["signature"].is_string())
    throw CommandError(kInvalidManifest);
  release.url = (*it)["url"].get<std::string>();
  release.signature = (*it)["signature"].get<std::string>();
  return release;
}

// On success this does not return unless cfg.exit is set and returns itself. Failures throw
// CommandError, and from the download on refuse also deletes the file concerned.
void updater_download_and_install(const UpdaterConfig& cfg, const UpdateRelease& release) {
  // The key is checked before anything is downloaded.
  MinisignPublicKey key;
  try {
    key = parse_minisign_public_key(cfg.public_key);
  } catch (const CommandError& e) {
    report_error(std::string("[updater] no usable public key: ") + e.what());
    throw CommandError(std::string("no usable updater public key: ") + e.what());
  }
  if (auto refused = http::refuse_url(release.url)) throw CommandError("refused package address: " + *refused);
  std::error_code ec;
  std::filesystem::create_directories(cfg.download_dir, ec);
  const auto final_path = cfg.download_dir / file_stem(release.version);
  const auto part = std::filesystem::path(final_path.string() + ".part");
  // Clears what an earlier, interrupted attempt may have left under the same name.
  std::filesystem::remove(part, ec);

  http::DownloadRequest req;
  req.url = release.url;
  req.part_file = part;
  req.max_bytes = cfg.max_package;
  req.connect = cfg.timeouts.connect;
  try {
    client_of(cfg)->download(req);
  } catch (const http::HttpError& e) {
    refuse(part, std::string("update download failed: ") + e.what());
  }
  try {
    // The downloaded file itself is verified before it gets its final name, is made executable or
    // is started; this order must stay.
    minisign_verify_file(part, release.signature, key);
  } catch (const CommandError& e) {
    refuse(part, std::string("update signature check failed: ") + e.what());
  }
  std::filesystem::rename(part, final_path, ec);
  if (ec) refuse(part, "cannot place the update: " + ec.message());
  // From here on the file has its final name, so that is the path refuse must delete. Mode 0700
  // lets only the owner read, change or run it.
  if (::chmod(final_path.c_str(), 0700) != 0) refuse(final_path, "cannot make the update executable");
  try {
    (cfg.launch ? cfg.launch : spawn_detached)(final_path);
  } catch (const std::exception& e) {
    refuse(final_path, std::string("cannot start the installer: ") + e.what());
  }
  // _Exit ends the process at once, without running destructors or exit handlers.
  if (cfg.exit) cfg.exit(0);
  else std::_Exit(0);
}

namespace {

// Throws when no database is registered with the application, since both the address and the key
// are read from it.
UpdaterConfig config_of(const AppHandle& app) {
  auto db = app.state<Database>();
  if (!db) throw CommandError("the catalogue is not open");
  return updater_config(*db, data_dir());
}

}  // namespace

std::optional<UpdateRelease> updater_check(const AppHandle& app) { return updater_check(config_of(app)); }

// Fetches the manifest again instead of relying on an earlier check, so what gets installed is the
// release on offer now.
void updater_download_and_install(const AppHandle& app) {
  auto cfg = config_of(app);
  auto release = updater_check(cfg);
  if (!release) throw CommandError("no update is available");
  updater_download_and_install(cfg, *release);
}

void spawn_detached(const std::filesystem::path& program) {
  // In a session of its own (it replaces this program, which ends next), its output where ours goes.
  SpawnOptions options;
  options.out = kInherit;
  options.err = kInherit;
  options.tie = ChildTie::Detached;
  // The program gets its own path as its only argument. A failed start becomes an exception, which
  // the installing code turns into a refusal that deletes the package.
  if (spawn_process(program, {program.string()}, options) < 0) throw std::runtime_error(std::strerror(errno));
}

}  // namespace kolvanet
