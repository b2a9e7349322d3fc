/*
 * Passes requests to the handler through perform(), which download() also uses after turning its
 * arguments into a Request. URL and header refusals come before recording, so requests() lists
 * what passed them, including requests whose handler then threw. mutex_ guards that list alone:
 * the handler runs outside it and may call requests(), but a handler used from several threads
 * must guard its own state.
 */
#pragma once
// A scripted HTTP client for tests: every request goes to a handler that answers a Response (or
// throws HttpError), and every request is recorded. download() writes the handler's body into the
// part file, honouring Range requests the way a server that supports them would (206 + Content-Range).
#include <fstream>
#include <mutex>

#include "platform/http.h"

namespace kolvanet::http {

class FakeClient : public Client {
 public:
  using Handler = std::function<Response(const Request&)>;
  explicit FakeClient(Handler handler) : handler_(std::move(handler)) {}

  Response perform(const Request& r) override {
    if (auto why = refuse_url(r.url)) throw HttpError(ErrorKind::InvalidRequest, *why);
    if (auto why = refuse_headers(r.headers)) throw HttpError(ErrorKind::InvalidRequest, *why);
    record(r);
    Response resp = handler_(r);
    if (resp.body.size() > r.max_body) throw HttpError(ErrorKind::TooLarge, "the reply body is too large");
    if (resp.url.empty()) resp.url = r.url;
    return resp;
  }

  DownloadResult download(const DownloadRequest& d) override {
    Request r;
    r.url = d.url;
    r.headers = d.headers;
    r.max_body = static_cast<size_t>(d.max_bytes);
    uint64_t have = 0;
    std::error_code ec;
    if (d.resume && std::filesystem::exists(d.part_file, ec)) have = std::filesystem::file_size(d.part_file, ec);
    // A part file of 100 bytes asks for "bytes=100-"; a missing or empty one asks for "bytes=0-".
    if (d.resume) r.headers.emplace_back("Range", "bytes=" + std::to_string(have) + "-");
    Response resp = perform(r);
    if (resp.status == 416 && d.resume) {
      if (resp.header("content-range") != "bytes */" + std::to_string(have) || have == 0)
        throw HttpError(ErrorKind::Range, "the part file does not match the server's length", 416);
      return DownloadResult{416, have, true};
    }
    if (resp.status != 200 && resp.status != 206)
      throw HttpError(ErrorKind::Status, "the server answered HTTP " + std::to_string(resp.status), resp.status);
    // A 206 carries just the rest and is appended; a 200 carries the whole body, so the old part
    // is truncated even when resuming.
    bool append = resp.status == 206;
    if (append && have == 0) throw HttpError(ErrorKind::Range, "unexpected 206", resp.status);
    std::ofstream out(d.part_file, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << resp.body;
    if (!out) throw HttpError(ErrorKind::File, "cannot write " + d.part_file.string());
    return DownloadResult{resp.status, (append ? have : 0) + resp.body.size(), append};
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void record(const Request& r) {
    std::lock_guard lock(mutex_);
    requests_.push_back(r);
  }
  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

}  // namespace kolvanet::http
