#pragma once
// The Aliyun Drive web API as the catalogue uses it. A session turns the stored refresh token into an
// access token that serves the whole run until it expires; every refresh that hands out a new refresh
// token has it stored (sealed, through the session's callback) before anything else happens, so a run
// that stops half-way leaves a token that still logs in. The walk lists the drives' top levels, the
// album-like folders, the albums, a search fallback and the folders down to five levels below the
// root (cloud_walk_descends), and records in the listing every part that could not be read.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "cloud/cloud_file.h"
#include "cloud/cloud_http.h"
#include "cloud/cloud_run.h"
#include "platform/http.h"

namespace kolvanet {

struct AliToken {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<int64_t> expires_in;  // seconds
};

// The token request. Throws CommandError "网络请求失败: {e}", "解析响应失败: {e}" or
// "refresh_token 无效或已过期".
AliToken ali_refresh_access_token(http::Client& http, const std::string& auth_host, const std::string& refresh_token);

// A listing request that failed. `absent` only when the provider said definitely that the thing asked
// for is not there (404 with a "NotFound…" code), which the walk's look-ups by name and of albums
// expect; any other refusal (400, 403, 401 after a renewed token, throttling, an error code) is a
// failure, never "not there".
struct AliRequestError : CommandError {
  AliRequestError(const std::string& text, bool absent) : CommandError(text), absent(absent) {}
  bool absent;
};

struct AliListPage {
  std::vector<CloudFile> files;
  std::optional<std::string> next_marker;
  std::vector<std::pair<std::string, std::string>> thumbs;  // (file id, thumbnail address)
  size_t skipped = 0;  // items left out: no id, a refused id or name, a size or time out of bounds
};

// One file-list reply: `items` must be a list and no error `code` may be present, else the page failed
// (throws AliRequestError). Each item is judged alone; one that cannot be a catalogue row is left out
// and counted.
AliListPage decode_ali_list(const nlohmann::json& reply);

class AliSession {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  AliSession(std::shared_ptr<http::Client> http, CloudEndpoints endpoints, std::string refresh_token,
             std::function<void(const std::string&)> store_refresh_token, Now now = std::chrono::steady_clock::now);

  // The access token, refreshed when there is none yet or it has expired. Throws CommandError.
  const std::string& access_token();
  // The newest refresh token.
  const std::string& refresh_token() const { return refresh_; }
  const CloudEndpoints& endpoints() const { return endpoints_; }
  http::Client& http() { return *http_; }
  // The run's pace and bounds; every authorised request goes through it.
  CloudPace& pace() { return *pace_; }
  void set_pace(std::shared_ptr<CloudPace> pace) { pace_ = std::move(pace); }
  std::shared_ptr<http::Client> http_handle() const { return http_; }

  // An authorised POST of a JSON body (none: an empty body); throws http::HttpError. A reply 401 (the
  // access token expired before its announced end, as on a run of more than its two hours) renews
  // the access token once and sends the request again.
  http::Response post(const std::string& url, const std::optional<nlohmann::json>& body);

 private:
  std::shared_ptr<CloudPace> pace_;
  std::shared_ptr<http::Client> http_;
  CloudEndpoints endpoints_;
  std::string refresh_;
  std::function<void(const std::string&)> store_;
  Now now_;
  std::string access_;
  std::optional<std::chrono::steady_clock::time_point> expires_at_;
  bool have_access_ = false;
};

// One page of a folder (`parent` "" or "/" is sent as "root"). Throws AliRequestError.
AliListPage ali_list_page(AliSession& s, const std::string& drive_id, const std::string& parent,
                          const std::optional<std::string>& marker);

// The whole drive: top levels of every drive, album-like folders, albums, the search fallback and the
// folders below, each folder's entries before its own entry. Throws CommandError when the token or the
// user info fails; failures of single pages and folders are recorded in the listing.
CloudListing ali_list_drive(AliSession& s);

// Walks one folder of a drive listed at level `depth` (its top-level folders are level 1; subfolders
// are walked while cloud_walk_descends). A folder ends only on a page without a next marker. Throws
// AliRequestError when the folder's own pages fail; failures below it, and items left out, are
// recorded in the listing.
std::vector<CloudFile> ali_walk_folder(AliSession& s, const std::string& drive_id, const std::string& folder_id,
                                       uint32_t depth, CloudListing& listing);

// The thumbnail with the Referer of the web origin; none on any failure or for 99 bytes or fewer.
std::optional<std::string> ali_fetch_thumb(http::Client& http, const CloudEndpoints& endpoints, const std::string& url);

// The catalogue class of an entry from its category or MIME type, else its name's extension.
std::string ali_file_type(const CloudFile& f);

}  // namespace kolvanet
