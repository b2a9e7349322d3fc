#pragma once
// What the three cloud clients share on the wire: the provider addresses (the real providers' fixed
// addresses; settings can point test builds and the developer command at loopback fakes), the
// requests with the clients' time-out and user agent, the rule for addresses taken from replies, and
// small text helpers (percent-encoding, UTC times, status phrases, report redaction).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_handle.h"
#include "base/errors.h"
#include "base/unicode_case.h"  // lower_ascii
#include "platform/http.h"

namespace kolvanet {

class Database;

struct CloudEndpoints {
  std::string baidu_host = "https://pan.baidu.com";
  std::string ali_auth_host = "https://auth.aliyundrive.com";
  std::string ali_user_host = "https://user.aliyundrive.com";
  std::string ali_api_host = "https://api.aliyundrive.com";
  std::string ali_web_origin = "https://www.aliyundrive.com";
  std::string weiyun_host = "https://www.weiyun.com";
  std::string weiyun_origin = "https://www.weiyun.com";
};

// Settings keys of the provider addresses (a missing or empty row means the default above).
inline constexpr const char* kBaiduHostKey = "cloud_baidu_host";
inline constexpr const char* kAliAuthHostKey = "cloud_ali_auth_host";
inline constexpr const char* kAliUserHostKey = "cloud_ali_user_host";
inline constexpr const char* kAliApiHostKey = "cloud_ali_api_host";
inline constexpr const char* kAliWebOriginKey = "cloud_ali_web_origin";
inline constexpr const char* kWeiyunHostKey = "cloud_weiyun_host";
inline constexpr const char* kWeiyunOriginKey = "cloud_weiyun_origin";

// Where credentials may go. A release build sends them only to the providers' own addresses above;
// the settings below them (for loopback stand-ins) count only in a test build (KOLVANET_TEST_BRIDGE)
// and in the developer command, which calls allow_cloud_host_overrides() at start.
enum class CloudHostMode { Release, Overridable };
CloudHostMode cloud_host_mode();
void allow_cloud_host_overrides();

// The addresses in `mode`: in Overridable each setting without a trailing "/", or its default; in
// Release always the defaults.
CloudEndpoints choose_cloud_endpoints(Database& db, CloudHostMode mode);
// The addresses in use: choose_cloud_endpoints with cloud_host_mode().
CloudEndpoints load_cloud_endpoints(Database& db);

// The application's HTTP client of the cloud connectors (CloudState: libcurl; the tests put a scripted
// one in place with set_cloud_http_client_for_testing, testsupport/cloud/cloud_http_testing.h).
std::shared_ptr<http::Client> cloud_http_client(const AppHandle& app);

inline constexpr const char* kBrowserUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";

// A request with the connectors' bounds: 10 s to connect, 10 s for the reply head, 10 s for the body.
http::Request cloud_request(std::string method, std::string url);

// An address taken from a provider's reply (a thumbnail) may be fetched only over https; plain http
// only when the provider itself is configured on a plain-http loopback address (a local fake), and
// the HTTP layer then still refuses anything but loopback.
bool reply_address_allowed(std::string_view url, std::string_view provider_base);

// Every byte except A–Z a–z 0–9 - . _ ~ as "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

// Seconds since 1970-01-01 UTC as "%Y-%m-%d %H:%M:%S" in UTC, whatever the machine's time zone; ""
// outside the years 0000–9999.
std::string utc_time_text(int64_t seconds);

// "404 Not Found"; a code without a standard phrase: "599 <unknown status code>".
std::string status_with_reason(long status);

// Whether a transport failure came after the reply's head (its body failed or passed the cap): the
// status is then known.
bool head_arrived(const http::HttpError& e);
// The one translation of a transport failure of a cloud request into the error the page shows:
// `prefix` and the failure; `body_prefix` instead when it is given and the head arrived.
CommandError cloud_request_error(const http::HttpError& e, std::string_view prefix, std::string_view body_prefix = {});

// A failure text fit for an error report: the query and fragment of every address in it are cut off
// (they carry cloud paths and tokens).
std::string redact_addresses(std::string_view text);

}  // namespace kolvanet
