/*
 * Turns a provider's raw reply into JSON that can be judged, and checks single values taken from
 * it. parse_reply measures the nesting on the bytes, repairs bad UTF-8 and unpaired surrogate
 * escapes, and only then hands the body to the parser; reply_error_code searches the parsed
 * result. Damaged text becomes U+FFFD there, which refused_name looks for, so the two must agree
 * on that character. The functions keep no state between calls.
 */
#include "cloud/cloud_reply.h"

#include <stdexcept>

#include "base/unicode_case.h"
#include "base/utf8.h"

namespace kolvanet {

namespace {

// Error members looked for, and how far below the reply's object they are looked for.
constexpr const char* kErrorKeys[] = {"code", "errno", "error_code", "ret", "retcode"};
constexpr size_t kErrorSearchDepth = 4;

// Null, objects and arrays count as not set, so an object that happens to be named like an error
// key is still searched by find_code.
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
  // The object's own keys win over nested ones, in the order of kErrorKeys. With ret 0 and
  // data.rsp_header.retcode 190011, ret is passed over and the search two levels down answers
  // "retcode=190011".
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
  // The ellipsis comes on top of max. With max 4, "abc" plus a three-byte character is first cut
  // at byte 4, a continuation byte, so end moves back to 3 and the result is "abc…".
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

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at body[i] (the backslash), or -1.
int escaped_unit(std::string_view body, size_t i) {
  // The length is checked before any byte is read, so callers may pass a position past the end.
  if (i + 6 > body.size() || body[i] != '\\' || body[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = hex_value(body[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool high_surrogate(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool low_surrogate(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The body with every escape of an unpaired surrogate written as "\uFFFD" (the parser refuses them).
std::string repair_surrogate_escapes(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  bool in_string = false;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (!in_string) {
      in_string = c == '"';
      out += c;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      continue;
    }
    if (c != '\\' || i + 1 >= body.size()) {
      out += c;
      continue;
    }
    const int unit = escaped_unit(body, i);
    if (high_surrogate(unit) && low_surrogate(escaped_unit(body, i + 6))) {
      out.append(body.substr(i, 12));
      // Eleven here and one from the loop step over both six-byte escapes.
      i += 11;
    } else if (high_surrogate(unit) || low_surrogate(unit)) {
      out += "\\uFFFD";
      i += 5;
    } else {
      out.append(body.substr(i, 2));
      i += 1;
    }
  }
  return out;
}

}  // namespace

nlohmann::json parse_reply(std::string_view body) {
  // Only brackets outside strings count, so a file name such as "[[[" adds no depth; opening a
  // 65th level throws.
  size_t depth = 0;
  bool in_string = false, unpaired = false;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (in_string) {
      if (c == '\\') {
        const int unit = escaped_unit(body, i);
        if (high_surrogate(unit) && low_surrogate(escaped_unit(body, i + 6))) {
          i += 11;  // a surrogate pair
        } else {
          unpaired = unpaired || high_surrogate(unit) || low_surrogate(unit);
          ++i;
        }
      } else if (c == '"') {
        in_string = false;
      }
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
  std::string repaired;
  if (!is_valid_utf8(body)) {
    repaired = sanitize_utf8(body);
    body = repaired;
  }
  if (unpaired) {
    // body may be a view of repaired here. The function builds a separate string before the
    // assignment replaces the old one, and the view must be set again afterwards.
    repaired = repair_surrogate_escapes(body);
    body = repaired;
  }
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    throw std::runtime_error("the reply is not JSON (" + std::to_string(body.size()) + " bytes beginning \"" +
                             safe_text(body.substr(0, 60), 60) + "\")");
  }
}

std::string reply_error_code(const nlohmann::json& reply) { return find_code(reply, 0); }

bool iso_time_in_bounds(std::string_view t) {
  // A character that is not a digit gives -1, which fails each of the range checks below.
  auto digits = [&](size_t from, size_t n) {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  if (t.size() < 10 || t[4] != '-' || t[7] != '-') return false;
  if (t.size() > 10 && t[10] != 'T' && t[10] != ' ') return false;
  const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  return year >= 1970 && year <= 2100 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

bool refused_name(std::string_view text) {
  // Must come first: the decoding below reads continuation bytes without a bounds check and relies
  // on whole sequences.
  if (!is_valid_utf8(text)) return true;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    const size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    // Keeps the payload bits of the lead byte. E2 80 AE has n = 3 and mask 0x0F, so cp goes from 2
    // to 0x80 to 0x202E, an override that is refused.
    uint32_t cp = b & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if ((cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFFFD)
      return true;
    i += n;
  }
  return false;
}

}  // namespace kolvanet
