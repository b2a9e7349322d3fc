/*
 * Talks to the service over HTTP with JSON bodies and replies. Each public call builds its fields,
 * and signs them where the endpoint wants it, then goes through post or get_json, which both end
 * in send. There transport errors become CommandError texts, so callers see one exception type for
 * them. A POST is judged by its status alone, a GET by whether its body has the expected shape.
 * The calls share no state beyond the configuration passed in.
 */
#include "config/service_client.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "config/service_settings.h"

namespace kolvanet {

namespace {

constexpr size_t kMaxReplyBody = 4u << 20;
constexpr const char* kDecodeError = "error decoding response body";

// A client set in the configuration is used for all its requests; otherwise each request gets a
// new libcurl client.
std::shared_ptr<http::Client> client_of(const ServiceConfig& cfg) {
  return cfg.client ? cfg.client : http::make_curl_client();
}

// Sends one request; a failure before the reply head becomes the "error sending request" text.
http::Response send(const ServiceConfig& cfg, http::Request req) {
  req.timeouts = cfg.timeouts;
  req.max_body = kMaxReplyBody;
  try {
    return client_of(cfg)->perform(req);
  } catch (const http::HttpError& e) {
    switch (e.kind) {
      case http::ErrorKind::InvalidRequest:
        throw CommandError("builder error for url (" + req.url + "): " + e.what());
      case http::ErrorKind::Body:
      case http::ErrorKind::TooLarge:
        // The status known at the time of the failure decides: 200 with a broken body counts as
        // done, 500 gives the status error, and 0, meaning no status, falls through to the
        // decoding error. A GET needs its body, so it gets the decoding error in each of these
        // cases.
        if (req.method == "POST") {
          // A POST's reply body is not read; its head decides.
          if (e.status >= 200 && e.status < 300) return http::Response{e.status, {}, {}, req.url};
          if (e.status != 0) throw CommandError("HTTP status " + std::to_string(e.status) + " for url (" + req.url + ")");
        }
        throw CommandError(kDecodeError);
      default:
        throw CommandError("error sending request for url (" + req.url + ")");
    }
  }
}

// A POST counts as done only on a 2xx reply.
void post(const ServiceConfig& cfg, std::string path, std::string body, http::Headers headers) {
  http::Request req;
  req.method = "POST";
  req.url = cfg.base_url + path;
  req.body = std::move(body);
  req.headers = std::move(headers);
  auto resp = send(cfg, req);
  if (!resp.ok()) throw CommandError("HTTP status " + std::to_string(resp.status) + " for url (" + req.url + ")");
}

// A GET whose reply body must decode as JSON; the status is not examined.
nlohmann::json get_json(const ServiceConfig& cfg, const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& query, http::Headers headers) {
  http::Request req;
  req.url = cfg.base_url + path + http::query_string(query);
  req.headers = std::move(headers);
  auto resp = send(cfg, req);
  // With exceptions switched off, bad JSON comes back as a discarded value, which the next line
  // turns into the common error text.
  auto json = nlohmann::json::parse(resp.body, nullptr, false);
  if (json.is_discarded()) throw CommandError(kDecodeError);
  return json;
}

// The type must match exactly; nothing is converted, and a null counts as misshapen. The reference
// points into obj, so obj must outlive its use.
const nlohmann::json& member(const nlohmann::json& obj, const char* key, nlohmann::json::value_t type) {
  if (!obj.is_object()) throw CommandError(kDecodeError);
  auto it = obj.find(key);
  if (it == obj.end() || it->type() != type) throw CommandError(kDecodeError);
  return *it;
}

std::string text_member(const nlohmann::json& obj, const char* key) {
  return member(obj, key, nlohmann::json::value_t::string).get<std::string>();
}

// Writes the pairs in the order given, as one JSON object. That order is part of the signed text,
// so swapping two fields changes the signature.
template <typename Fields>
std::string compact(Fields fields) {
  JsonWriter w;
  w.begin_object();
  for (const auto& [k, v] : fields) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
  return w.take();
}

using Pairs = std::vector<std::pair<const char*, std::string_view>>;

// The signature covers the exact bytes that are sent, so the body is built once, signed, and only
// then moved into the request. Building it a second time for sending would risk a mismatch. The
// fields are views of the caller's strings, which stay alive because the call blocks.
void post_signed(const ServiceConfig& cfg, const char* path, const Pairs& fields) {
  std::string body = compact(fields);
  std::string signature = sign_payload(cfg.signing_key, body);
  post(cfg, path, std::move(body), {{"x-signature", signature}});
}

void post_json(const ServiceConfig& cfg, const char* path, const Pairs& fields) {
  post(cfg, path, compact(fields), {{"Content-Type", "application/json"}});
}

}  // namespace

// Leaves the client empty, so requests use libcurl, and keeps the default timeouts.
ServiceConfig service_config(Database& db) {
  ServiceConfig cfg;
  cfg.base_url = service_base_url(db);
  cfg.signing_key = request_signing_key(db);
  return cfg;
}

std::string sign_payload(std::string_view key, std::string_view payload) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(payload.data()),
       payload.size(), digest, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // Each byte gives two digits, high half first: 0xa7 becomes "a7". The 32 bytes of SHA-256 thus
  // become 64 characters.
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

void send_crash_report(const ServiceConfig& cfg, const std::string& device_id, const std::string& version,
                       const std::string& message) {
  post_signed(cfg, "/crash/report", {{"device_id", device_id}, {"version", version}, {"message", message}});
}

void send_install_report(const ServiceConfig& cfg, const std::string& device_id, const std::string& device_name) {
  post_signed(cfg, "/install/report",
              {{"device_id", device_id}, {"device_type", "desktop"}, {"device_name", device_name}});
}

void send_feedback(const ServiceConfig& cfg, const std::string& device_id, const std::string& content) {
  post_json(cfg, "/feedback/send", {{"device_id", device_id}, {"content", content}});
}

void mark_feedback_read(const ServiceConfig& cfg, const std::string& device_id) {
  post_json(cfg, "/feedback/read", {{"device_id", device_id}});
}

// A missing or non-boolean "unread" throws instead of answering false, so a caller can tell no
// news from a bad reply.
bool check_feedback_unread(const ServiceConfig& cfg, const std::string& device_id) {
  auto json = get_json(cfg, "/feedback/unread", {{"device_id", device_id}}, {});
  return member(json, "unread", nlohmann::json::value_t::boolean).get<bool>();
}

// One misshapen entry rejects the whole conversation; an empty array gives an empty list.
std::vector<FeedbackMessage> get_feedback_messages(const ServiceConfig& cfg, const std::string& device_id) {
  auto json = get_json(cfg, "/feedback/messages", {{"device_id", device_id}}, {});
  if (!json.is_array()) throw CommandError(kDecodeError);
  std::vector<FeedbackMessage> out;
  out.reserve(json.size());
  for (const auto& m : json) out.push_back({text_member(m, "role"), text_member(m, "content"), text_member(m, "time")});
  return out;
}

std::string fetch_model_url(const ServiceConfig& cfg, const std::string& device_id, const std::string& name) {
  // What is signed is the raw id and name joined by a colon, "ab:m.bin" for id "ab" and name
  // "m.bin", and not the query string.
  std::string signature = sign_payload(cfg.signing_key, device_id + ":" + name);
  auto json = get_json(cfg, "/model/download-url", {{"device_id", device_id}, {"name", name}},
                       {{"x-signature", signature}});
  return text_member(json, "url");
}

}  // namespace kolvanet
