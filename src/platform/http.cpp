/*
 * Runs HTTP requests through libcurl, either collecting the reply in memory or writing it to a
 * part file that a later call can continue. Each call builds its own `CurlHandle` and `Transfer`:
 * `prepare` checks the address and headers and installs the callbacks, which record headers,
 * timing, written bytes and the reason for a stop in the `Transfer`. Once curl returns, the call
 * turns that record into a result or an `HttpError`, looking at the recorded reasons before curl's
 * own code, because a callback that stops a transfer leaves curl with a generic error. Addresses
 * must be https, or http to a loopback host.
 */
#include "platform/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/unicode_case.h"
#include "platform/unix_io.h"

namespace kolvanet::http {

namespace {

using Clock = std::chrono::steady_clock;

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool is_loopback_host(std::string host) {
  host = lower_ascii(host);
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 in dotted form.
  unsigned a, b, c, d;
  char tail;
  return std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 && b < 256 &&
         c < 256 && d < 256;
}

struct UrlParts {
  std::string scheme, host;
};

// Splits with curl's own parser, so the address rule judges the same scheme and host that the
// transfer will use. No scheme is guessed: "example.com/x" gives nullopt.
std::optional<UrlParts> parse_url(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  // curl needs a NUL-terminated string, which a string_view does not promise.
  std::string text(url);
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK)
      out = UrlParts{lower_ascii(scheme), host};
    // Both strings are allocated by curl and were copied into `out`. A pointer still null, because
    // its lookup failed or was not reached, is accepted by `curl_free`.
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return out;
}

// Must run before the first easy handle is made. `call_once` keeps two threads from initialising
// curl at the same time.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Progress of one transfer as the callbacks see it.
struct Transfer {
  Clock::time_point start = Clock::now();
  // When the final reply's headers ended; empty until then. It separates the head timeout from the
  // body timeout, and a Send error from a Body error.
  std::optional<Clock::time_point> head_at;
  Timeouts timeouts;
  bool too_large = false;
  bool cancelled = false;
  bool file_error = false;
  size_t max_body = 0;
  Headers headers;
  // Download state.
  int fd = -1;
  uint64_t offset = 0;  // bytes already in the part file before this transfer wrote
  uint64_t written = 0;
  // Set once `decide_download` has accepted the reply and placed the file position; no body byte
  // is written before that.
  bool decided = false;
  bool range_error = false;
  std::string range_reason;
  bool resume_requested = false;
  bool resumed = false;
  // Length of the whole file, not of this reply: the number after the slash for a 206,
  // Content-Length for a 200, empty when a 200 names none.
  std::optional<uint64_t> total;
  uint64_t max_bytes = 0;
  CURL* handle = nullptr;
  std::string body;
  // Null for `perform`. `on_progress` uses it to tell the two kinds of transfer apart.
  const DownloadRequest* download = nullptr;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // Dropping the earlier headers keeps, for example, a redirect's Content-Length from being read
    // as the final reply's. `start` is not reset, so the head timeout spans the whole chain of
    // redirects.
    t->headers.clear();  // a new reply (after a redirect or an interim 1xx)
    t->head_at.reset();
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    // The blank line ends a head. An interim 1xx also ends with one, so codes below 200 leave the
    // clock unset.
    if (code >= 200 && !t->head_at) t->head_at = Clock::now();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->headers.emplace_back(lower_ascii(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }
  // Any other count would make curl abort the transfer.
  return size * n;
}

// curl calls this regularly, even while no data arrives, so a silent server still runs into the
// bounds. A non-zero answer aborts the transfer; `perform` then reports Send or Body depending on
// `head_at`.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  auto now = Clock::now();
  // Downloads have no bound on total time, since a large file may take long; the low-speed
  // settings in `download_into` end a stalled one.
  if (!t->download) {
    if (!t->head_at && now - t->start > t->timeouts.head) {
      return 1;
    }
    if (t->head_at && now - *t->head_at > t->timeouts.body) {
      return 1;
    }
    return 0;
  }
  (void)dlnow;
  return t->cancelled ? 1 : 0;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // Checked before appending, so the body never grows past `max_body`. Returning 0 makes curl stop
  // with a write error, and `too_large` tells `perform` the real reason.
  if (t->body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

// The first match wins when a name is repeated. Stored names are compared as they are; `on_header`
// stores them in lower case.
std::optional<std::string> find_header(const Headers& h, std::string_view name) {
  std::string key = lower_ascii(name);
  for (const auto& [k, v] : h)
    if (k == key) return v;
  return std::nullopt;
}

// Decides, at the first byte of a download's body, where it goes: appended to the part file (206 with
// a matching Content-Range) or from the beginning (200).
bool decide_download(Transfer* t) {
  long code = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
  if (code == 206) {
    auto cr = find_header(t->headers, "content-range");
    unsigned long long first = 0, last = 0, total = 0;
    if (!cr || std::sscanf(cr->c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) != 3 ||
        !t->resume_requested || first != t->offset || last < first || last >= total) {
      t->range_error = true;
      t->range_reason = "Content-Range " + cr.value_or("(missing)") + " does not continue " +
                        std::to_string(t->offset) + " bytes";
      return false;
    }
    t->total = total;
    t->resumed = true;
  } else if (code == 200) {
    // A 200 carries the file from its first byte, even when a range was asked for, so the old
    // content is dropped. Truncating does not move the write position, hence the seek.
    if (::ftruncate(t->fd, 0) != 0 || ::lseek(t->fd, 0, SEEK_SET) != 0) {
      t->file_error = true;
      return false;
    }
    // Sizes now count from zero; keeping the old offset would add the discarded bytes to the
    // progress and to the final size.
    t->offset = 0;
    if (auto cl = find_header(t->headers, "content-length")) {
      try {
        t->total = std::stoull(*cl);
      } catch (const std::exception&) {
        t->range_error = true;
        t->range_reason = "bad Content-Length " + *cl;
        return false;
      }
    }
  } else {
    return false;  // the status is reported after the transfer
  }
  t->decided = true;
  return true;
}

size_t on_download_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->decided && !decide_download(t)) return 0;
  // Tested before writing, so an oversized chunk never reaches the disk. The bytes already in the
  // part file count too: 500 there and 300 written leave room for 200 more under a limit of 1000.
  if (t->offset + t->written + len > t->max_bytes || (t->total && t->offset + t->written + len > *t->total)) {
    t->too_large = true;
    return 0;
  }
  if (!write_all(t->fd, data, len)) {
    t->file_error = true;
    return 0;
  }
  t->written += len;
  // Called after the write, so the number reported is already in the file. Answering false cancels
  // the download but keeps those bytes for a later resume.
  if (t->download->progress && !t->download->progress(t->offset + t->written, t->total)) {
    t->cancelled = true;
    return 0;
  }
  return len;
}

// The complete length named by a 416 reply's Content-Range: "bytes */N" (some servers put a range
// before the slash).
std::optional<uint64_t> unsatisfied_range_length(const Headers& headers) {
  auto cr = find_header(headers, "content-range");
  if (!cr || cr->rfind("bytes ", 0) != 0) return std::nullopt;
  auto slash = cr->find('/');
  if (slash == std::string::npos || slash + 1 >= cr->size()) return std::nullopt;
  uint64_t total = 0;
  for (size_t i = slash + 1; i < cr->size(); ++i) {
    char c = (*cr)[i];
    if (c < '0' || c > '9' || total > (UINT64_MAX - 9) / 10) return std::nullopt;
    total = total * 10 + static_cast<uint64_t>(c - '0');
  }
  return total;
}

// Owns one curl handle and what curl only points to during a transfer: the header list and the
// error buffer. It must therefore outlive `curl_easy_perform`.
class CurlHandle {
 public:
  CurlHandle() {
    global_init();
    h_ = curl_easy_init();
    if (!h_) throw HttpError(ErrorKind::InvalidRequest, "cannot create an HTTP client");
  }
  ~CurlHandle() {
    if (list_) curl_slist_free_all(list_);
    curl_easy_cleanup(h_);
  }
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  CURL* get() const { return h_; }

  // The settings every request shares: address rule, TLS, redirects, headers, callbacks.
  void prepare(const std::string& url, const Headers& headers, bool has_content_type, Transfer* t,
               bool follow_redirects = true) {
    if (auto why = refuse_url(url)) throw HttpError(ErrorKind::InvalidRequest, *why);
    if (auto why = refuse_headers(headers)) throw HttpError(ErrorKind::InvalidRequest, *why);
    // The dereference relies on `refuse_url` having parsed this same address just above.
    bool https = parse_url(url)->scheme == "https";
    t->handle = h_;
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // A plain http request, possible to loopback only, follows no redirect, so its 3xx reply is
    // the final one. From https, a redirect may lead to https only.
    if (https && follow_redirects) {
      curl_easy_setopt(h_, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(h_, CURLOPT_MAXREDIRS, 10L);
      curl_easy_setopt(h_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    for (const auto& [k, v] : headers) list_ = curl_slist_append(list_, (k + ": " + v).c_str());
    // curl adds these on its own; the requests carry only what the caller asked for.
    list_ = curl_slist_append(list_, "Expect:");
    // For a POST, curl would otherwise add a form content type of its own. A name with nothing
    // after the colon tells curl to leave that header out.
    if (!has_content_type) list_ = curl_slist_append(list_, "Content-Type:");
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list_);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(h_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h_, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h_, CURLOPT_XFERINFODATA, t);
    curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, error_);
  }

  std::string error_text(CURLcode rc) const {
    // curl fills the buffer with a more specific message for some failures; the generic text
    // stands in when it stayed empty.
    return error_[0] ? std::string(error_) : std::string(curl_easy_strerror(rc));
  }

 private:
  CURL* h_ = nullptr;
  curl_slist* list_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
};

class CurlClient : public Client {
 public:
  // Any HTTP status, a 404 or 500 included, comes back as a `Response`. Exceptions are for refused
  // requests and for transfers that did not complete.
  Response perform(const Request& r) override {
    CurlHandle h;
    Transfer t;
    t.timeouts = r.timeouts;
    t.max_body = r.max_body;
    bool post = r.method == "POST";
    if (!post && r.method != "GET") throw HttpError(ErrorKind::InvalidRequest, "unsupported method " + r.method);
    h.prepare(r.url, r.headers, find_header(r.headers, "content-type").has_value(), &t, r.follow_redirects);
    CURL* c = h.get();
    if (post) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      // curl keeps this pointer without copying, so `r.body` must stay unchanged until the
      // transfer ends. The explicit size lets the body hold NUL bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    }
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.timeouts.connect.count()));
    // A hard ceiling; the head and body bounds themselves are checked by the progress callback.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>((r.timeouts.head + r.timeouts.body).count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      long status = 0;
      // Without a complete final head the status stays 0, so an interim or redirect code is not
      // reported as the answer.
      if (t.head_at) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      if (t.too_large)
        throw HttpError(ErrorKind::TooLarge, "the reply body is larger than " + std::to_string(r.max_body) + " bytes",
                        status);
      if (t.head_at) throw HttpError(ErrorKind::Body, "reading the reply body failed: " + h.error_text(rc), status);
      throw HttpError(ErrorKind::Send, h.error_text(rc));
    }
    Response resp;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
    char* eff = nullptr;
    // The address after redirects. The string belongs to the handle, so it is copied before `h` is
    // destroyed.
    if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) resp.url = eff;
    resp.headers = std::move(t.headers);
    resp.body = std::move(t.body);
    return resp;
  }

  DownloadResult download(const DownloadRequest& r) override {
    bool created = false;
    // O_EXCL shows whether this call made the file, which decides if the cleanup below may remove
    // it. An existing file is opened without truncation so that it can be continued.
    UniqueFd fd(::open(r.part_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) created = true;
    else if (errno == EEXIST) fd.reset(::open(r.part_file.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) throw HttpError(ErrorKind::File, "cannot open " + r.part_file.string() + ": " + std::strerror(errno));
    try {
      return download_into(r, fd.get());
    } catch (const HttpError&) {
      // A part file this call made and never wrote to is no partial download.
      struct stat st {};
      if (created && ::fstat(fd.get(), &st) == 0 && st.st_size == 0) ::unlink(r.part_file.c_str());
      throw;
    }
  }

 private:
  DownloadResult download_into(const DownloadRequest& r, int fd) {
    CurlHandle h;
    Transfer t;
    t.download = &r;
    t.max_bytes = r.max_bytes;
    t.fd = fd;
    struct stat st {};
    uint64_t have = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    Headers headers = r.headers;
    // With 500 bytes on disk this asks for "bytes=500-". Without `resume` the offset stays 0, and
    // the truncation below discards what an earlier call left.
    if (r.resume) {
      t.offset = have;
      t.resume_requested = true;
      headers.emplace_back("Range", "bytes=" + std::to_string(have) + "-");
    }
    if (::lseek(fd, static_cast<off_t>(t.offset), SEEK_SET) < 0 || ::ftruncate(fd, static_cast<off_t>(t.offset)) != 0)
      throw HttpError(ErrorKind::File, "cannot prepare " + r.part_file.string());
    h.prepare(r.url, headers, true, &t);
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect.count()));
    // curl takes whole seconds and treats 0 as no limit, so the value is rounded down but kept at
    // 1 or more: a count of 2500 becomes 2, and 400 becomes 1.
    long stall = std::max<long>(1, static_cast<long>(r.stall.count() / 1000));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_download_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 65536L);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status == 416 && r.resume && !t.decided && t.head_at) {
      // The range starts at or after the end: the part file is complete when the server's length is
      // exactly the part file's.
      auto length = unsatisfied_range_length(t.headers);
      if (!length || *length != have || have == 0)
        throw HttpError(ErrorKind::Range,
                        "the server has " + (length ? std::to_string(*length) : std::string("an unknown number of")) +
                            " bytes, the part file " + std::to_string(have),
                        status);
      return DownloadResult{status, have, true};
    }
    if (t.range_error) throw HttpError(ErrorKind::Range, t.range_reason, status);
    if (t.file_error) throw HttpError(ErrorKind::File, "cannot write " + r.part_file.string());
    if (t.too_large) throw HttpError(ErrorKind::TooLarge, "the download is larger than allowed", status);
    if (t.cancelled) throw HttpError(ErrorKind::Cancelled, "the download was cancelled", status);
    // Likewise ahead of `rc`, so a 404 with an error page is reported as its status and not as a
    // failed write. The page never reaches the part file.
    if (!t.decided && status != 0 && status != 200 && status != 206)
      throw HttpError(ErrorKind::Status, "the server answered HTTP " + std::to_string(status), status);
    // Bytes written before a broken connection stay in the part file, and a later call with
    // `resume` continues after them.
    if (rc != CURLE_OK) throw HttpError(t.head_at ? ErrorKind::Body : ErrorKind::Send, h.error_text(rc), status);
    // curl does not call the body callback when there is no body, so the reply is judged here. A
    // 200 with no content thus still empties an old part file.
    if (!t.decided && !decide_download(&t)) {  // an empty body
      if (t.range_error) throw HttpError(ErrorKind::Range, t.range_reason, status);
      throw HttpError(ErrorKind::File, "cannot write " + r.part_file.string());
    }
    uint64_t size = t.offset + t.written;
    // A server may send less than the rest: 500 on disk plus "bytes 500-699/800" ends at 700 of
    // 800 and fails here. When the total is unknown, curl's own success is the only evidence of
    // completeness.
    if (t.total && size != *t.total)
      throw HttpError(ErrorKind::Range,
                      "got " + std::to_string(size) + " of " + std::to_string(*t.total) + " bytes", status);
    // Success is reported only after the data was flushed, so a late write error still surfaces as
    // a File error.
    if (::fsync(fd) != 0) throw HttpError(ErrorKind::File, "cannot write " + r.part_file.string());
    return DownloadResult{status, size, t.resumed};
  }
};

}  // namespace

// In a reply from `perform` the names are in lower case, so asking for "ETag" finds "etag".
std::optional<std::string> Response::header(std::string_view name) const { return find_header(headers, name); }

// The client has no state of its own; curl handles live inside a single call and are not reused
// between requests.
std::shared_ptr<Client> make_curl_client() { return std::make_shared<CurlClient>(); }

// Answers the reason for refusal, or nullopt when the address may be used. Spaces, control
// characters and DEL are refused before parsing; bytes from 0x80 up pass this first test because
// of the unsigned cast.
std::optional<std::string> refuse_url(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return "address with a control character or space";
  auto parts = parse_url(url);
  if (!parts) return "not a valid address: " + std::string(url);
  if (parts->scheme == "https") return std::nullopt;
  if (parts->scheme == "http" && is_loopback_host(parts->host)) return std::nullopt;
  return "only https addresses are allowed: " + std::string(url);
}

std::optional<std::string> refuse_headers(const Headers& headers) {
  // The punctuation allowed in a header name besides letters and digits. A colon is not among
  // them, since it would end the name early in the "name: value" line that `prepare` builds.
  static constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  for (const auto& [name, value] : headers) {
    if (name.empty()) return "empty header name";
    for (char c : name)
      if (!std::isalnum(static_cast<unsigned char>(c)) && kTokenExtra.find(c) == std::string_view::npos)
        return "bad header name " + name;
    // A line break would start another header line in the request, and a NUL would cut the line
    // short when it is passed as a C string.
    for (char c : value)
      if (c == '\r' || c == '\n' || c == '\0') return "header " + name + " holds CR, LF or NUL";
  }
  return std::nullopt;
}

std::string form_encode(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up give a valid index into `hex`. Text is encoded byte by
  // byte: "&" (0x26) becomes "%26", and a UTF-8 "é" becomes "%C3%A9".
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Keeps the order and any duplicates of the pairs. ("q", "a b") and ("x", "1&2") give
// "?q=a+b&x=1%262"; no pairs give an empty string without the "?".
std::string query_string(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    out += out.empty() ? '?' : '&';
    out += form_encode(k) + "=" + form_encode(v);
  }
  return out;
}

}  // namespace kolvanet::http
