#pragma once
// Moving a file to the user's Trash (the freedesktop Trash through GIO), or deleting it for good.
// Tests use the fake of the test-support library (testsupport/platform/trash_fake.h).
#include <optional>
#include <string>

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

}  // namespace kolvanet
