#pragma once
// A Trash for tests: records what was moved to it (the file stays where it was) and answers
// `failure` when it is set.
#include <optional>
#include <string>
#include <vector>

#include "platform/trash.h"

namespace kolvanet {

class FakeTrash : public Trash {
 public:
  std::optional<std::string> move_to_trash(const std::string& path) override {
    trashed.push_back(path);
    return failure;
  }
  std::vector<std::string> trashed;
  std::optional<std::string> failure;
};

}  // namespace kolvanet
