#pragma once
// A Trash for tests: records what was moved to it (the file stays where it was) and answers
// `failure` when it is set. Safe to call from several threads.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/trash.h"

namespace kolvanet {

class FakeTrash : public Trash {
 public:
  std::optional<std::string> move_to_trash(const std::string& path) override {
    std::lock_guard lock(mutex_);
    trashed.push_back(path);
    return failure;
  }
  std::vector<std::string> trashed;
  std::optional<std::string> failure;

 private:
  std::mutex mutex_;  // the deletion door moves several files at once
};

}  // namespace kolvanet
