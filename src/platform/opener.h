#pragma once
// Opening a file with the program the desktop associates with its kind: GIO's default handler for
// the file's URI, never a shell. Executables and desktop entries are refused before anything runs.
#include <optional>
#include <string>

namespace kolvanet {

class FileOpener {
 public:
  virtual ~FileOpener() = default;
  // Hands the file to its default program; on failure answers a reason (never shown verbatim).
  virtual std::optional<std::string> open(const std::string& path) = 0;
};

// A reason when the file may not be opened this way: not a regular file, an execute permission
// bit, a desktop entry, or a content type that is a program.
std::optional<std::string> refuse_to_open(const std::string& path);

// g_app_info_launch_default_for_uri on the file's URI, after refuse_to_open.
class GioOpener : public FileOpener {
 public:
  std::optional<std::string> open(const std::string& path) override;
};

}  // namespace kolvanet
