#include "config/error_reporter.h"

namespace kolvanet {

void report_error(std::string message) {
  // The reporter is armed by the device identity, which no build sets yet: every text is dropped.
  (void)message;
}

}  // namespace kolvanet
