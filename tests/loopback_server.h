#pragma once
// Loopback servers for tests: an HTTP server (cpp-httplib) on a free 127.0.0.1 port, a stand-in for
// the maker's service that checks request signatures on its own, and a socket that accepts
// connections but never answers.
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kolvanet::test {

class LoopbackServer {
 public:
  LoopbackServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// HMAC-SHA-256 in lower-case hex, computed here independently of the code under test.
inline std::string hmac_hex(const std::string& key, const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), d, &len);
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", d[i]);
    out += buf;
  }
  return out;
}

// The maker's service: records every request, checks "x-signature" where one is expected, and
// answers from a per-path table (default 200 with an empty body).
class FakeService {
 public:
  struct Seen {
    std::string method, path, body, content_type, signature;
    std::map<std::string, std::string> query;
    bool signature_ok = false;
  };
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };

  explicit FakeService(std::string key = std::string(64, 'a')) : key_(std::move(key)) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Seen s;
      s.method = req.method;
      s.path = req.path;
      s.body = req.body;
      s.content_type = req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "";
      s.signature = req.has_header("x-signature") ? req.get_header_value("x-signature") : "";
      for (const auto& [k, v] : req.params) s.query[k] = v;
      std::string signed_text = req.path == "/model/download-url"
                                    ? s.query["device_id"] + ":" + s.query["name"]
                                    : req.body;
      s.signature_ok = !s.signature.empty() && s.signature == hmac_hex(key_, signed_text);
      Answer a;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(s);
        if (auto it = answers_.find(req.path); it != answers_.end()) a = it->second;
        if (auto it = handlers_.find(req.path); it != handlers_.end()) a = it->second(s);
      }
      res.status = a.status;
      res.set_content(a.body, a.content_type.c_str());
    };
    server_.server().Get(".*", handle);
    server_.server().Post(".*", handle);
  }

  void answer(const std::string& path, Answer a) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(a);
  }
  // Answers a path from the request (its query, body, signature).
  void answer_with(const std::string& path, std::function<Answer(const Seen&)> handler) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(handler);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  size_t count() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  std::string base() const { return server_.base(); }
  const std::string& key() const { return key_; }

 private:
  std::string key_;
  LoopbackServer server_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, std::function<Answer(const Seen&)>> handlers_;
};

// A listening socket that never accepts: connections succeed, no reply ever comes.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A free port with nothing listening on it.
inline std::string closed_base() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

}  // namespace kolvanet::test
