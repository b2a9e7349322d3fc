#pragma once
// The client of the maker's service: signed error and install reports, the feedback conversation and
// model download addresses. Every call builds its own HTTP client, blocks its thread and is never
// retried; failures are thrown as CommandError with the texts the page and the callers expect:
//   "error sending request for url ({address})"  no reply head in time (2 s connect, 3 s overall)
//   "error decoding response body"               a GET whose body is unreadable, not JSON or misshapen
//   "HTTP status {code} for url ({address})"     a POST answered with a status other than 2xx
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "db/database.h"
#include "platform/http.h"

namespace kolvanet {

struct ServiceConfig {
  std::string base_url;     // scheme and host, no trailing slash
  std::string signing_key;  // its ASCII bytes are the HMAC key
  http::Timeouts timeouts;  // 2 s to connect, 3 s to the reply head, 3 s more for a GET's body
  std::shared_ptr<http::Client> client;  // none: libcurl
};

// The configuration from the settings (service_base_url, request_signing_key) or their defaults.
ServiceConfig service_config(Database& db);

struct FeedbackMessage {
  std::string role;
  std::string content;
  std::string time;
  KV_FIELDS(role, content, time)
};

// HMAC-SHA-256 of the payload under the key's bytes, as 64 lower-case hexadecimal digits.
std::string sign_payload(std::string_view key, std::string_view payload);

void send_crash_report(const ServiceConfig& cfg, const std::string& device_id, const std::string& version,
                       const std::string& message);
void send_install_report(const ServiceConfig& cfg, const std::string& device_id, const std::string& device_name);
void send_feedback(const ServiceConfig& cfg, const std::string& device_id, const std::string& content);
void mark_feedback_read(const ServiceConfig& cfg, const std::string& device_id);
bool check_feedback_unread(const ServiceConfig& cfg, const std::string& device_id);
std::vector<FeedbackMessage> get_feedback_messages(const ServiceConfig& cfg, const std::string& device_id);
// The download address of the model file `name`, signed over device_id + ":" + name.
std::string fetch_model_url(const ServiceConfig& cfg, const std::string& device_id, const std::string& name);

}  // namespace kolvanet
