#pragma once
// Moving a file to the user's Trash (the freedesktop Trash through GIO), and telling where Trash
// folders lie. Files are deleted for good through platform/held_file.h. Tests use the fake of the
// test-support library (testsupport/platform/trash_fake.h).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kolvanet {

class Trash {
 public:
  virtual ~Trash() = default;
  // Moves the file to the Trash; on failure answers the facility's message.
  virtual std::optional<std::string> move_to_trash(const std::string& path) = 0;
};

// g_file_trash.
class GioTrash : public Trash {
 public:
  std::optional<std::string> move_to_trash(const std::string& path) override;
};

// Whether a folder name is one of the Trash forms: ".Trash" (a volume's shared Trash),
// ".Trash-<uid>", ".Trashes" (macOS) and "$RECYCLE.BIN" (Windows), ASCII case ignored.
bool is_trash_folder_name(std::string_view name);
// $XDG_DATA_HOME/Trash when the variable names an absolute folder, else empty.
std::filesystem::path xdg_trash();
// Whether a path lies inside a Trash: below a folder of a Trash form at any depth, below a home's
// ".local/share/Trash", or below $XDG_DATA_HOME/Trash. A file there is never a copy that stays.
bool lies_in_trash(std::string_view path);

}  // namespace kolvanet
