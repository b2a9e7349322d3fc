#include "cloud/cloud_reply.h"

#include <stdexcept>

#include "base/unicode_case.h"

namespace kolvanet {

namespace {

// Error members looked for, and how far below the reply's object they are looked for.
constexpr const char* kErrorKeys[] = {"code", "errno", "error_code", "ret", "retcode"};
constexpr size_t kErrorSearchDepth = 4;

bool code_is_set(const nlohmann::json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) {
    const std::string s = lower_ascii(v.get<std::string>());
    return !s.empty() && s != "0" && s != "success";
  }
  return false;
}

std::string find_code(const nlohmann::json& v, size_t depth) {
  if (!v.is_object() || depth > kErrorSearchDepth) return "";
  for (const char* key : kErrorKeys)
    if (auto it = v.find(key); it != v.end() && code_is_set(*it))
      return std::string(key) + "=" + (it->is_string() ? safe_text(it->get<std::string>(), 64) : it->dump());
  for (const auto& [_, member] : v.items())
    if (auto found = find_code(member, depth + 1); !found.empty()) return found;
  return "";
}

}  // namespace

std::string safe_text(std::string_view text, size_t max) {
  std::string out;
  size_t end = text.size();
  bool cut = false;
  if (end > max) {
    end = max;
    // Back to the start of a character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    cut = true;
  }
  out.reserve(end + 3);
  for (size_t i = 0; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  }
  if (cut) out += "…";
  return out;
}

std::string shown_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "boolean true" : "boolean false";
    case nlohmann::json::value_t::string: return "string \"" + safe_text(v.get_ref<const std::string&>()) + "\"";
    case nlohmann::json::value_t::object: return "object of " + std::to_string(v.size()) + " members";
    case nlohmann::json::value_t::array: return "array of " + std::to_string(v.size()) + " items";
    case nlohmann::json::value_t::binary: return "binary value";
    case nlohmann::json::value_t::discarded: return "discarded value";
    default: return "number " + v.dump();
  }
}

nlohmann::json parse_reply(std::string_view body) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxReplyDepth)
        throw std::runtime_error("the reply nests deeper than " + std::to_string(kMaxReplyDepth) + " levels");
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    throw std::runtime_error("the reply is not JSON (" + std::to_string(body.size()) + " bytes beginning \"" +
                             safe_text(body.substr(0, 60), 60) + "\")");
  }
}

std::string reply_error_code(const nlohmann::json& reply) { return find_code(reply, 0); }

bool has_control_character(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace kolvanet
