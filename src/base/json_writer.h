#pragma once
// Writes JSON straight into one text buffer (replies and event payloads), without building a tree.
#include <cmath>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace kolvanet {

class JsonWriter {
 public:
  JsonWriter() { out_.reserve(256); }
  void null() { sep(); out_ += "null"; }
  void boolean(bool v) { sep(); out_ += v ? "true" : "false"; }
  void number(int64_t v);
  void number(uint64_t v);
  void number(double v);  // non-finite values are written as null
  // A 32-bit float: the shortest decimal that reads back as the same float, with ".0" after a whole
  // number (0 is written 0.0); non-finite values are written as null.
  void number_f32(float v);
  // A JSON string. Bytes that are not UTF-8 become U+FFFD; U+2028/U+2029, DEL and '<' are escaped so
  // the text can be embedded in a page script as it is.
  void string(std::string_view v);
  void key(std::string_view k);
  void begin_object() { sep(); out_ += '{'; first_ = true; }
  void end_object() { out_ += '}'; first_ = false; }
  void begin_array() { sep(); out_ += '['; first_ = true; }
  void end_array() { out_ += ']'; first_ = false; }
  // Inserts already-encoded JSON.
  void raw(std::string_view json) { sep(); out_ += json; }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void sep() {
    if (!first_ && !after_key_) out_ += ',';
    first_ = false;
    after_key_ = false;
  }
  std::string out_;
  bool first_ = true;
  bool after_key_ = false;
};

// Records list their fields once with KV_FIELDS(a, b, ...); they are written as JSON objects with the
// member names as keys, in declared order, an empty optional as null.
template <typename T>
concept JsonRecord = requires(const T& t) { t.for_each_field([](const char*, const auto&) {}); };

// A raw JSON text passed through unchanged.
struct RawJson {
  std::string text;
};

inline void write_value(JsonWriter& w, std::monostate) { w.null(); }
inline void write_value(JsonWriter& w, std::nullptr_t) { w.null(); }
inline void write_value(JsonWriter& w, bool v) { w.boolean(v); }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void write_value(JsonWriter& w, T v) {
  if constexpr (std::is_signed_v<T>) w.number(static_cast<int64_t>(v));
  else w.number(static_cast<uint64_t>(v));
}
template <std::floating_point T>
void write_value(JsonWriter& w, T v) {
  if constexpr (std::same_as<T, float>) w.number_f32(v);
  else w.number(static_cast<double>(v));
}
inline void write_value(JsonWriter& w, std::string_view v) { w.string(v); }
inline void write_value(JsonWriter& w, const std::string& v) { w.string(v); }
inline void write_value(JsonWriter& w, const char* v) { w.string(v); }
inline void write_value(JsonWriter& w, const RawJson& v) { w.raw(v.text); }
template <typename T>
void write_value(JsonWriter& w, const std::optional<T>& v);
template <typename T>
void write_value(JsonWriter& w, const std::vector<T>& v);
template <typename V>
void write_value(JsonWriter& w, const std::map<std::string, V>& m);
template <JsonRecord T>
void write_value(JsonWriter& w, const T& r);

template <typename T>
void write_value(JsonWriter& w, const std::optional<T>& v) {
  if (v) write_value(w, *v);
  else w.null();
}
template <typename T>
void write_value(JsonWriter& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& e : v) write_value(w, e);
  w.end_array();
}
template <typename V>
void write_value(JsonWriter& w, const std::map<std::string, V>& m) {
  w.begin_object();
  for (const auto& [k, v] : m) {
    w.key(k);
    write_value(w, v);
  }
  w.end_object();
}
template <JsonRecord T>
void write_value(JsonWriter& w, const T& r) {
  w.begin_object();
  r.for_each_field([&](const char* name, const auto& value) {
    w.key(name);
    write_value(w, value);
  });
  w.end_object();
}

template <typename T>
std::string to_json(const T& v) {
  JsonWriter w;
  write_value(w, v);
  return w.take();
}

}  // namespace kolvanet

// KV_FIELDS(a, b, c) inside a struct lists its JSON fields (up to 32).
#define KV_FE_1(m, x) m(x)
#define KV_FE_2(m, x, ...) m(x) KV_FE_1(m, __VA_ARGS__)
#define KV_FE_3(m, x, ...) m(x) KV_FE_2(m, __VA_ARGS__)
#define KV_FE_4(m, x, ...) m(x) KV_FE_3(m, __VA_ARGS__)
#define KV_FE_5(m, x, ...) m(x) KV_FE_4(m, __VA_ARGS__)
#define KV_FE_6(m, x, ...) m(x) KV_FE_5(m, __VA_ARGS__)
#define KV_FE_7(m, x, ...) m(x) KV_FE_6(m, __VA_ARGS__)
#define KV_FE_8(m, x, ...) m(x) KV_FE_7(m, __VA_ARGS__)
#define KV_FE_9(m, x, ...) m(x) KV_FE_8(m, __VA_ARGS__)
#define KV_FE_10(m, x, ...) m(x) KV_FE_9(m, __VA_ARGS__)
#define KV_FE_11(m, x, ...) m(x) KV_FE_10(m, __VA_ARGS__)
#define KV_FE_12(m, x, ...) m(x) KV_FE_11(m, __VA_ARGS__)
#define KV_FE_13(m, x, ...) m(x) KV_FE_12(m, __VA_ARGS__)
#define KV_FE_14(m, x, ...) m(x) KV_FE_13(m, __VA_ARGS__)
#define KV_FE_15(m, x, ...) m(x) KV_FE_14(m, __VA_ARGS__)
#define KV_FE_16(m, x, ...) m(x) KV_FE_15(m, __VA_ARGS__)
#define KV_FE_17(m, x, ...) m(x) KV_FE_16(m, __VA_ARGS__)
#define KV_FE_18(m, x, ...) m(x) KV_FE_17(m, __VA_ARGS__)
#define KV_FE_19(m, x, ...) m(x) KV_FE_18(m, __VA_ARGS__)
#define KV_FE_20(m, x, ...) m(x) KV_FE_19(m, __VA_ARGS__)
#define KV_FE_21(m, x, ...) m(x) KV_FE_20(m, __VA_ARGS__)
#define KV_FE_22(m, x, ...) m(x) KV_FE_21(m, __VA_ARGS__)
#define KV_FE_23(m, x, ...) m(x) KV_FE_22(m, __VA_ARGS__)
#define KV_FE_24(m, x, ...) m(x) KV_FE_23(m, __VA_ARGS__)
#define KV_FE_25(m, x, ...) m(x) KV_FE_24(m, __VA_ARGS__)
#define KV_FE_26(m, x, ...) m(x) KV_FE_25(m, __VA_ARGS__)
#define KV_FE_27(m, x, ...) m(x) KV_FE_26(m, __VA_ARGS__)
#define KV_FE_28(m, x, ...) m(x) KV_FE_27(m, __VA_ARGS__)
#define KV_FE_29(m, x, ...) m(x) KV_FE_28(m, __VA_ARGS__)
#define KV_FE_30(m, x, ...) m(x) KV_FE_29(m, __VA_ARGS__)
#define KV_FE_31(m, x, ...) m(x) KV_FE_30(m, __VA_ARGS__)
#define KV_FE_32(m, x, ...) m(x) KV_FE_31(m, __VA_ARGS__)
#define KV_FE_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, _20, \
                   _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, N, ...)                        \
  N
#define KV_FOR_EACH(m, ...)                                                                                  \
  KV_FE_PICK(__VA_ARGS__, KV_FE_32, KV_FE_31, KV_FE_30, KV_FE_29, KV_FE_28, KV_FE_27, KV_FE_26, KV_FE_25,    \
             KV_FE_24, KV_FE_23, KV_FE_22, KV_FE_21, KV_FE_20, KV_FE_19, KV_FE_18, KV_FE_17, KV_FE_16,       \
             KV_FE_15, KV_FE_14, KV_FE_13, KV_FE_12, KV_FE_11, KV_FE_10, KV_FE_9, KV_FE_8, KV_FE_7, KV_FE_6, \
             KV_FE_5, KV_FE_4, KV_FE_3, KV_FE_2, KV_FE_1)                                                   \
  (m, __VA_ARGS__)
#define KV_FIELD_VISIT(x) f(#x, x);
#define KV_FIELDS(...)                           \
  template <typename F>                          \
  void for_each_field(F&& f) const {             \
    KV_FOR_EACH(KV_FIELD_VISIT, __VA_ARGS__)     \
  }
