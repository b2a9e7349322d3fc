#pragma once
// An opener for tests: refuses what the real one refuses, records the rest and answers `failure` when
// it is set.
#include <optional>
#include <string>
#include <vector>

#include "platform/opener.h"

namespace kolvanet {

class FakeOpener : public FileOpener {
 public:
  std::optional<std::string> open(const std::string& path) override {
    if (auto reason = refuse_to_open(path)) return reason;
    opened.push_back(path);
    return failure;
  }
  std::vector<std::string> opened;
  std::optional<std::string> failure;
};

}  // namespace kolvanet
