#pragma once
// Failures that the user does not wait for. A text begins with its area tag ("[startup] …"). Every
// layer reports through report_error; the program installs where the texts go (the maker's error
// reporter, src/config/error_reporter.h). Until a sink is installed the texts are dropped. Never blocks
// or fails its caller.
#include <string>

namespace kolvanet {

using ErrorReportSink = void (*)(std::string message);

void report_error(std::string message);
// Installs the process-wide sink; nullptr drops every text again.
void set_error_report_sink(ErrorReportSink sink);

}  // namespace kolvanet
