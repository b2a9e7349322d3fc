/*
 * Hands files to GIO's trash call, and judges from a path's text alone whether it lies in a Trash.
 * lies_in_trash tests folder components through is_trash_folder_name, then compares the path with
 * the folder xdg_trash derives from the environment. Nothing is resolved on disk, so symbolic
 * links and ".." count as written.
 */
#include "platform/trash.h"

#include <gio/gio.h>

#include <cstdlib>

#include "base/unicode_case.h"

namespace kolvanet {

std::optional<std::string> GioTrash::move_to_trash(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const bool ok = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (ok) return std::nullopt;
  // Copied out before g_error_free releases the text.
  std::string message = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return message;
}

bool is_trash_folder_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".trash-";
  // The prefix needs something after it: ".Trash-1000" matches here, ".trash-" alone does not.
  if (name.size() > kPrefix.size() && equals_ascii_ignoring_case(name.substr(0, kPrefix.size()), kPrefix)) return true;
  return equals_ascii_ignoring_case(name, ".trash") || equals_ascii_ignoring_case(name, ".trashes") ||
         equals_ascii_ignoring_case(name, "$recycle.bin");
}

std::filesystem::path xdg_trash() {
  // Read afresh when the variable changes (the environment's text moves when it is set again).
  thread_local const char* seen = nullptr;
  thread_local std::filesystem::path trash;
  const char* now = std::getenv("XDG_DATA_HOME");
  if (now != seen) {
    seen = now;
    trash = now && now[0] == '/' ? std::filesystem::path(now) / "Trash" : std::filesystem::path();
  }
  return trash;
}

bool lies_in_trash(std::string_view path) {
  std::string_view before_last, last;
  size_t at = 0;
  for (;;) {
    const size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) break;  // the last component is the file itself
    const std::string_view c = path.substr(at, slash - at);
    at = slash + 1;
    if (c.empty() || c == ".") continue;
    if (is_trash_folder_name(c) || (c == "Trash" && last == "share" && before_last == ".local")) return true;
    // Skipped components leave this pair alone, so "/h/.local/share//./Trash/a" still matches.
    before_last = last, last = c;
  }
  const std::string trash = xdg_trash().string();
  // Requiring the slash keeps "/d/Trash2/a" from counting as inside "/d/Trash".
  return !trash.empty() && path.size() > trash.size() && path.substr(0, trash.size()) == trash &&
         path[trash.size()] == '/';
}

}  // namespace kolvanet
