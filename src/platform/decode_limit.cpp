/*
 * Keeps a per-thread pointer to the innermost live scope's test; each scope saves the previous
 * pointer and restores it on destruction, so scopes must end in reverse order.
 */
#include "platform/decode_limit.h"

namespace kolvanet {
namespace {
thread_local const DecodeLimitTest* innermost = nullptr;
}  // namespace

DecodeLimitScope::DecodeLimitScope(DecodeLimitTest stop) : stop_(std::move(stop)), outer_test_(innermost) {
  innermost = &stop_;
}

DecodeLimitScope::~DecodeLimitScope() { innermost = outer_test_; }

bool decode_limit_reached() { return innermost && *innermost && (*innermost)(); }

}  // namespace kolvanet
