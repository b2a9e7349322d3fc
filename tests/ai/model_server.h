#pragma once
// A loopback file server for the model download: serves named files under "/files/<name>" with
// cpp-httplib's own Range handling (206 with Content-Range, 416 past the end), and switches for the
// servers the download must cope with. Records the Range header of every request.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "loopback_server.h"

namespace kolvanet::test {

class ModelFileServer {
 public:
  struct Reply {
    std::optional<int> status = {};                 // answer this status with an empty body instead
    std::optional<std::string> content_range = {};  // with this Content-Range
    bool ignore_range = false;                      // answer 200 with the whole file whatever the Range
    std::optional<size_t> stop_after = {};          // announce the whole length, send this many bytes, hang up
  };

  ModelFileServer() {
    server_.server().Get("/files/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string name = req.matches[1];
      std::string content;
      Reply reply;
      {
        std::lock_guard lock(mutex_);
        ranges_.push_back(req.has_header("Range") ? req.get_header_value("Range") : "");
        auto it = files_.find(name);
        if (it == files_.end()) {
          res.status = 404;
          return;
        }
        content = it->second;
        if (auto r = replies_.find(name); r != replies_.end()) reply = r->second;
      }
      if (reply.status) {
        res.status = *reply.status;
        if (reply.content_range) res.set_header("Content-Range", *reply.content_range);
        return;
      }
      if (reply.ignore_range) {
        // A server without Range support: the library would otherwise cut the body to the range.
        const_cast<httplib::Request&>(req).ranges.clear();
        res.status = 200;
      }
      if (reply.stop_after) {
        const_cast<httplib::Request&>(req).ranges.clear();
        res.status = 200;
        const size_t cut = *reply.stop_after;
        res.set_content_provider(content.size(), "application/octet-stream",
                                 [content, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset >= cut) return false;
                                   sink.write(content.data() + offset, cut - offset);
                                   return true;
                                 });
        return;
      }
      res.set_content(content, "application/octet-stream");
    });
  }

  void put(const std::string& name, std::string content) {
    std::lock_guard lock(mutex_);
    files_[name] = std::move(content);
  }
  void reply(const std::string& name, Reply r) {
    std::lock_guard lock(mutex_);
    replies_[name] = r;
  }
  std::vector<std::string> ranges() const {
    std::lock_guard lock(mutex_);
    return ranges_;
  }
  std::string url(const std::string& name) const { return server_.base() + "/files/" + name; }

 private:
  LoopbackServer server_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> ranges_;
};

// Deterministic bytes of a given length (a stand-in model file).
inline std::string model_bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace kolvanet::test
