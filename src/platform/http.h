#pragma once
// HTTP for the service client, the updater, the model download and the cloud clients. One small
// interface with a libcurl implementation (system certificate store, verification always on, TLS 1.2
// or newer); tests use the fake of the test-support library (testsupport/platform/http_fake.h).
//
// Address rule: every address must be https, except plain http to a loopback host (127.0.0.0/8,
// [::1], localhost), which local test services use. Redirects are followed only from https to https;
// a plain-http request never follows one. Header names and values with CR, LF or NUL are refused, and
// every body has a size cap.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kolvanet::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Timeouts {
  std::chrono::milliseconds connect{2000};
  // From the start of the request until the head of the reply has arrived.
  std::chrono::milliseconds head{3000};
  // Reading the body, counted from the arrival of the head.
  std::chrono::milliseconds body{3000};
};

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  Headers headers;
  std::string body;  // sent byte for byte with POST; no content type unless a header gives one
  Timeouts timeouts;
  size_t max_body = 8u << 20;  // a longer reply body fails with ErrorKind::TooLarge
  // False: a redirect answer is handed back as the response (clients that read a redirect as a
  // refusal, such as an expired login).
  bool follow_redirects = true;
};

struct Response {
  long status = 0;
  Headers headers;  // names in lower case, in the order received (the final reply's only)
  std::string body;
  std::string url;  // the address that answered (after redirects)

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  bool ok() const { return status >= 200 && status < 300; }
};

struct DownloadRequest {
  std::string url;
  Headers headers;
  std::filesystem::path part_file;  // written in place; the caller renames it once checked
  // Continue the part file with "Range: bytes={its length}-" (sent also for an empty or new part
  // file). A reply of 200 restarts from the beginning; a 206 must carry a Content-Range that starts
  // exactly at the part file's length; a 416 counts as "already complete" only when its Content-Range
  // ("bytes */N") names the part file's length (status 416 in the result), else ErrorKind::Range.
  bool resume = false;
  uint64_t max_bytes = 4ull << 30;
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds stall{30000};  // no byte for this long aborts the transfer
  // Called after every block written to the part file with the bytes in it and the full length when
  // known; answering false cancels (ErrorKind::Cancelled).
  std::function<bool(uint64_t have, std::optional<uint64_t> total)> progress;
};

struct DownloadResult {
  long status = 0;
  uint64_t size = 0;  // the part file's length when done
  bool resumed = false;
};

enum class ErrorKind {
  InvalidRequest,  // bad address, scheme or header: nothing was sent
  Send,            // no reply head: resolve, connect, TLS, time-out before the head
  Body,            // the body could not be read completely in time
  TooLarge,        // the body passed its cap
  Status,          // a download answered with a status other than 200/206
  Range,           // a download's Content-Range or length does not match
  File,            // the part file could not be written
  Cancelled,
};

class HttpError : public std::runtime_error {
 public:
  HttpError(ErrorKind kind, const std::string& what, long status = 0)
      : std::runtime_error(what), kind(kind), status(status) {}
  ErrorKind kind;
  long status;
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends one request and reads its reply, whatever its status. Throws HttpError.
  virtual Response perform(const Request& request) = 0;
  // Streams a GET into request.part_file. Throws HttpError; the part file keeps what was written for
  // a later resume, and a part file that this call created and left empty is removed.
  virtual DownloadResult download(const DownloadRequest& request) = 0;
};

// A libcurl client. Each call uses its own handle: nothing (connection, cookie) outlives a call.
std::shared_ptr<Client> make_curl_client();

// Checks an address against the address rule; answers the reason when refused.
std::optional<std::string> refuse_url(std::string_view url);
// Checks header names and values (no CR, LF or NUL; names are tokens).
std::optional<std::string> refuse_headers(const Headers& headers);
// application/x-www-form-urlencoded form of one query value.
std::string form_encode(std::string_view value);
// "?k1=v1&k2=v2" from pairs, values form-encoded.
std::string query_string(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace kolvanet::http
