#pragma once
// Strict reading of provider replies: a required member that is missing or of the wrong kind fails the
// whole record with a message naming the record and the member.
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "cloud/cloud_reply.h"

namespace kolvanet::cloud_json {

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A value from outside in an error text: its type and a short part of it, never the whole.
inline std::string shown(const nlohmann::json& v) { return shown_value(v); }

inline const nlohmann::json* member(const nlohmann::json& obj, const char* record, const char* key, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) throw DecodeError(std::string(record) + ": missing field `" + key + "`");
    return nullptr;
  }
  return &*it;
}

inline void expect_object(const nlohmann::json& v, const char* record) {
  if (!v.is_object()) throw DecodeError(std::string(record) + ": invalid type: " + shown(v) + ", expected struct " + record);
}

// A signed 64-bit integer: no fraction, no exponent, not above 9223372036854775807.
inline std::optional<int64_t> i64(const nlohmann::json& obj, const char* record, const char* key, bool required = true) {
  const auto* v = member(obj, record, key, required);
  if (!v) return std::nullopt;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(v->get<uint64_t>());
  throw DecodeError(std::string(record) + "." + key + ": invalid value: " + shown(*v) + ", expected i64");
}

// An unsigned 64-bit integer: no sign, no fraction, no exponent.
inline std::optional<uint64_t> u64(const nlohmann::json& obj, const char* record, const char* key, bool required = true) {
  const auto* v = member(obj, record, key, required);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  throw DecodeError(std::string(record) + "." + key + ": invalid value: " + shown(*v) + ", expected u64");
}

// A text; with `nullable`, null reads as none.
inline std::optional<std::string> text(const nlohmann::json& obj, const char* record, const char* key, bool required,
                                       bool nullable = false) {
  const auto* v = member(obj, record, key, required);
  if (!v || (nullable && v->is_null())) return std::nullopt;
  if (!v->is_string())
    throw DecodeError(std::string(record) + "." + key + ": invalid type: " + shown(*v) + ", expected a string");
  return v->get<std::string>();
}

// Lenient reads for replies whose members count as absent when of the wrong kind.
inline const nlohmann::json& at(const nlohmann::json& v, const char* key) {
  static const nlohmann::json null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(key);
  return it == v.end() ? null_value : *it;
}
inline std::optional<std::string> loose_text(const nlohmann::json& v, const char* key) {
  const auto& m = at(v, key);
  if (!m.is_string()) return std::nullopt;
  return m.get<std::string>();
}

}  // namespace kolvanet::cloud_json
