#pragma once
// Failures that the user does not wait for. A text begins with its area tag ("[startup] …"). Nothing
// is sent until the device identity arms the reporter.
#include <string>

namespace kolvanet {

void report_error(std::string message);

}  // namespace kolvanet
