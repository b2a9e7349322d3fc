/*
 * Checks a path against a series of refusals and, if none applies, passes its URI to the desktop's
 * default handler. In both functions an empty optional means success and a text is the reason for
 * stopping.
 */
#include "platform/opener.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <array>
#include <string_view>

#include "base/unicode_case.h"

namespace kolvanet {

namespace {

// Content types that would run code rather than show a document.
constexpr std::array<std::string_view, 12> kProgramTypes = {
    "application/x-desktop",         "application/x-executable",   "application/x-sharedlib",
    "application/x-pie-executable",  "application/x-shellscript", "application/x-msdownload",
    "application/x-ms-dos-executable", "application/x-dosexec",    "application/vnd.microsoft.portable-executable",
    "application/x-perl",            "application/x-python",      "application/x-ruby",
};

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a shorter `s` the unsigned subtraction would wrap and
  // substr would throw.
  return s.size() >= suffix.size() && equals_ascii_ignoring_case(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

std::optional<std::string> refuse_to_open(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so the type and permission bits tested below are those of the
  // target.
  if (::stat(path.c_str(), &st) != 0) return "not found";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return "executable";
  if (ends_with_ci(path, ".desktop")) return "desktop entry";
  gboolean uncertain = FALSE;
  // With no data passed, the guess rests on the name: a script called run.sh is refused here even
  // without an execute bit. The type is allocated and must be freed after the loop.
  gchar* type = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
  std::optional<std::string> reason;
  if (type) {
    for (auto program : kProgramTypes)
      if (g_content_type_is_a(type, std::string(program).c_str())) reason = "program";
    g_free(type);
  }
  return reason;
}

std::optional<std::string> GioOpener::open(const std::string& path) {
  if (auto reason = refuse_to_open(path)) return reason;
  // GLib returns null for a relative path, hence the reason given below.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return std::string("not an absolute path");
  GError* error = nullptr;
  const bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (ok) return std::nullopt;
  // The text is copied into `message` before the error that owns it is freed.
  std::string message = error ? error->message : "no handler";
  if (error) g_error_free(error);
  return message;
}

}  // namespace kolvanet
