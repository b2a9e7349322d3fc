#pragma once
// The Weiyun web JSON interface as the catalogue uses it, from the browser cookie the user pasted in:
// the login kind and token object read from the cookie, the g_tk value, the request envelope, one
// request (redirects are never followed: a redirect means the cookie is no longer accepted), the cookie
// check and the walk of the whole account.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud_file.h"
#include "cloud/cloud_run.h"
#include "platform/http.h"

namespace kolvanet {

enum class WeiyunLoginKind : uint8_t { PSkey = 0, WxToken = 1, QqOpenid = 2, WxOpenid = 3 };

// The value of one cookie of a Cookie header text (the first part that begins with "name="), trimmed;
// empty when missing.
std::string cookie_value(std::string_view cookie, std::string_view name);
WeiyunLoginKind weiyun_login_kind(std::string_view cookie);
nlohmann::json weiyun_token_info(std::string_view cookie, WeiyunLoginKind kind);
// h = h × 33 + byte over the wyctoken cookie's bytes (wrapping, 64 bits), then its low 31 bits.
uint64_t weiyun_g_tk(std::string_view cookie);
// The request body: {"req_body": body as JSON text, "req_header": header as JSON text}, compact, keys
// in byte order; `now` is the header's seq.
std::string weiyun_envelope(std::string_view cookie, uint64_t cmd, const nlohmann::json& body, int64_t now);

struct WeiyunClient {
  std::shared_ptr<http::Client> http;
  std::string host;    // the web JSON interface, without a trailing "/"
  std::string origin;  // the web site's origin, for Referer and Origin
  std::function<int64_t()> now = [] { return static_cast<int64_t>(std::time(nullptr)); };
  // The run's pace and bounds (one per run; a client made without one gets its own).
  std::shared_ptr<CloudPace> pace = std::make_shared<CloudPace>(kWeiyunInterval);
};

inline constexpr uint64_t kWeiyunUserInfoCmd = 2201;
inline constexpr uint64_t kWeiyunDirListCmd = 2208;

// One call; the whole reply, or CommandError with the layer's texts ("Cookie 已过期", "HTTP {status}" …).
nlohmann::json weiyun_request(const WeiyunClient& client, const std::string& cookie, const std::string& service,
                              uint64_t cmd, const nlohmann::json& body);
// GET /disk: returns when the cookie opens the disk page; throws CommandError otherwise.
void weiyun_check_cookie(const WeiyunClient& client, const std::string& cookie);

// A MIME-like type from a name's lower-cased extension (the whole name without a dot).
std::string mime_type_from_name(std::string_view name);
// Every file of the account down to five folder levels below the root (cloud_walk_descends), into
// `listing`. A folder's pages are asked from the number of entries received so far, and the folder
// ends only on a page whose finish_flag is true: a page without it, or with another value, fails the
// folder. Any failed request fails the whole walk with its text. Each entry is judged alone: a file
// that cannot be a catalogue row (no id, a refused id or name, a member of the wrong kind, a size
// beyond 2^53 bytes, a time outside the years 1970–2100) is left out and keeps its folder's rows (a gap
// "<folder key>/"); a sub-folder that cannot be followed keeps every row.
void weiyun_list_all(const WeiyunClient& client, const std::string& cookie, CloudListing& listing);

}  // namespace kolvanet
