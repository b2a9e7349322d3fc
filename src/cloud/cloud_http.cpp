/*
 * Builds what the cloud clients need around a request: the host addresses, one lazily made HTTP
 * client, bounded requests and the texts made from addresses, times, statuses and failures. Hosts
 * come from settings only in the overridable mode, which a test build fixes at compile time and
 * another build enters through a process-wide flag. The client lives in the application's shared
 * state under a mutex; the text helpers keep no state.
 */
#include "cloud/cloud_http.h"

#include <atomic>
#include <ctime>
#include <mutex>

#include "cloud/cloud_state.h"
#include "db/database.h"
#include "db/settings.h"

namespace kolvanet {

namespace {

std::string setting_or(Database& db, const char* key, const std::string& fallback) {
  auto v = settings::get(db, key);
  if (!v) return fallback;
  std::string s = *v;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s.empty() ? fallback : s;
}


}  // namespace

namespace {
// Starts false and is only ever set to true here, so overrides stay on for the rest of the
// process. Atomic, since loads and the store may come from different threads.
std::atomic<bool> g_overrides_allowed{false};
}  // namespace

CloudHostMode cloud_host_mode() {
#if KOLVANET_TEST_BRIDGE
  return CloudHostMode::Overridable;
#else
  return g_overrides_allowed.load() ? CloudHostMode::Overridable : CloudHostMode::Release;
#endif
}

void allow_cloud_host_overrides() { g_overrides_allowed.store(true); }

CloudEndpoints load_cloud_endpoints(Database& db) { return choose_cloud_endpoints(db, cloud_host_mode()); }

CloudEndpoints choose_cloud_endpoints(Database& db, CloudHostMode mode) {
  CloudEndpoints d;
  // Returns before any setting is read, so rows left in the database cannot redirect a release
  // build.
  if (mode == CloudHostMode::Release) return d;
  CloudEndpoints e;
  e.baidu_host = setting_or(db, kBaiduHostKey, d.baidu_host);
  e.ali_auth_host = setting_or(db, kAliAuthHostKey, d.ali_auth_host);
  e.ali_user_host = setting_or(db, kAliUserHostKey, d.ali_user_host);
  e.ali_api_host = setting_or(db, kAliApiHostKey, d.ali_api_host);
  e.ali_web_origin = setting_or(db, kAliWebOriginKey, d.ali_web_origin);
  e.weiyun_host = setting_or(db, kWeiyunHostKey, d.weiyun_host);
  e.weiyun_origin = setting_or(db, kWeiyunOriginKey, d.weiyun_origin);
  return e;
}

std::shared_ptr<http::Client> cloud_http_client(const AppHandle& app) {
  auto& state = app.shared<CloudState>();
  // The lock covers both the test and the creation, so two first callers cannot each make a
  // client. Callers share ownership through the returned pointer.
  std::lock_guard lock(state.client_mutex);
  if (!state.client) state.client = http::make_curl_client();
  return state.client;
}

http::Request cloud_request(std::string method, std::string url) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeouts.connect = std::chrono::seconds(10);
  r.timeouts.head = std::chrono::seconds(10);
  r.timeouts.body = std::chrono::seconds(10);
  return r;
}

bool reply_address_allowed(std::string_view url, std::string_view provider_base) {
  auto scheme_is = [](std::string_view u, std::string_view s) {
    return u.size() > s.size() && lower_ascii(u.substr(0, s.size())) == s;
  };
  if (scheme_is(url, "https://")) return true;
  return scheme_is(url, "http://") && scheme_is(provider_base, "http://");
}

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // The byte must be unsigned: a signed one from 0x80 up would be negative, and c >> 4 would index
  // before the table. "/" is 0x2F, so the digits at 2 and 15 give "%2F"; a multi-byte UTF-8
  // character becomes one group per byte.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string utc_time_text(int64_t seconds) {
  // Years 0000 to 9999: -62167219200 is 0000-01-01 00:00:00, 253402300799 is 9999-12-31 23:59:59.
  if (seconds < -62167219200LL || seconds > 253402300799LL) return "";
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r fills the caller's own tm, so concurrent calls share no buffer. Zero seconds gives
  // "1970-01-01 00:00:00".
  if (!::gmtime_r(&t, &tm)) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string status_with_reason(long status) {
  const char* phrase = nullptr;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    default: break;
  }
  return std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

std::string redact_addresses(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t at = std::string_view::npos;
    for (std::string_view scheme : {"http://", "https://"}) {
      size_t p = text.find(scheme, i);
      // npos is the largest size_t, so a scheme that is not found never wins, and the nearer of
      // the two does.
      if (p < at) at = p;
    }
    if (at == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, at - i));
    size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '"' && text[end] != '\'')
      ++end;
    std::string_view address = text.substr(at, end - at);
    size_t cut = address.find_first_of("?#");
    out.append(address.substr(0, cut));
    if (cut != std::string_view::npos) out.append("?…");
    // The scan resumes at the delimiter that ended the address, always past its scheme, so the
    // loop moves forward on each turn.
    i = end;
  }
  return out;
}

bool head_arrived(const http::HttpError& e) {
  return e.kind == http::ErrorKind::Body || e.kind == http::ErrorKind::TooLarge;
}

CommandError cloud_request_error(const http::HttpError& e, std::string_view prefix, std::string_view body_prefix) {
  // An empty body_prefix keeps the general prefix even when the head arrived.
  std::string text(!body_prefix.empty() && head_arrived(e) ? body_prefix : prefix);
  return CommandError(text + e.what());
}

}  // namespace kolvanet
