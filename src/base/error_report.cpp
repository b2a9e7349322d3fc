/*
 * Hands each message to one process-wide function pointer, kept in an atomic so that reporting
 * takes no lock.
 */
#include "base/error_report.h"

#include <atomic>

namespace kolvanet {

namespace {
std::atomic<ErrorReportSink> g_sink{nullptr};
}  // namespace

void report_error(std::string message) {
  if (auto sink = g_sink.load(std::memory_order_acquire)) sink(std::move(message));
}

void set_error_report_sink(ErrorReportSink sink) { g_sink.store(sink, std::memory_order_release); }

}  // namespace kolvanet
