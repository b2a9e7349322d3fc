#include "platform/trash.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kolvanet {

std::optional<std::string> GioTrash::move_to_trash(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const bool ok = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (ok) return std::nullopt;
  std::string message = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return message;
}

std::optional<std::string> GioTrash::remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return std::nullopt;
  return std::string(std::strerror(errno));
}

}  // namespace kolvanet
