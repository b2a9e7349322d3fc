/*
 * Checks an event's name character by character before handing its payload to the sink, and
 * swallows whatever the sink throws.
 */
#include "base/app_handle.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kolvanet {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(name.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(name.data(), i, n, c);
    // U8_NEXT moves i forward and yields a negative value for malformed UTF-8, so such a name is
    // refused.
    if (c < 0) return false;
    if (c == '-' || c == '/' || c == ':' || c == '_') continue;
    if (!u_isalnum(c)) return false;
  }
  return true;
}

void AppHandle::emit_json(std::string_view name, const std::string& payload) const {
  if (!core_ || !core_->events || !is_valid_event_name(name)) return;
  try {
    core_->events->deliver(name, payload);
  } catch (...) {
    // Emitting never fails a command.
  }
}

}  // namespace kolvanet
