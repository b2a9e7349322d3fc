#pragma once
// Moving a file to the user's Trash (the freedesktop Trash through GIO), or deleting it for good.
// The fake records what it was asked to do, for tests.
#include <optional>
#include <string>
#include <vector>

namespace kolvanet {

class Trash {
 public:
  virtual ~Trash() = default;
  // Moves the file to the Trash; on failure answers the facility's message.
  virtual std::optional<std::string> move_to_trash(const std::string& path) = 0;
  // Deletes the file for good; on failure answers the system's message.
  virtual std::optional<std::string> remove(const std::string& path) = 0;
};

// g_file_trash and unlink(2).
class GioTrash : public Trash {
 public:
  std::optional<std::string> move_to_trash(const std::string& path) override;
  std::optional<std::string> remove(const std::string& path) override;
};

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
