#pragma once
// A Trash for tests: records what was trashed or removed and answers `failure` when it is set.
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
  std::optional<std::string> remove(const std::string& path) override {
    removed.push_back(path);
    return failure;
  }
  std::vector<std::string> trashed, removed;
  std::optional<std::string> failure;  // answered by both when set
};

}  // namespace kolvanet
