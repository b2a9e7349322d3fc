/*
 * Finds a file's class by looking its extension up in one table, row by row. The general lookup
 * cuts the last path component, lower-cases its extension and accepts any row; the phone lookup
 * lower-cases ASCII letters only and accepts just the rows flagged for it.
 */
#include "base/file_class.h"

#include <string>
#include <string_view>

#include "base/unicode_case.h"

namespace kolvanet {

namespace {

using enum FileClass;

// Extensions here must be lower case and at most 16 bytes, because lookups compare exact bytes and
// file_class_of turns longer ones away first. The flag separates the two lookups: "a.tif" is Image
// for file_class_of but Other for phone_file_class.
constexpr ExtensionClass kClasses[] = {
    {"jpg", Image, true},       {"jpeg", Image, true},      {"png", Image, true},
    {"gif", Image, true},       {"bmp", Image, true},       {"webp", Image, true},
    {"heic", Image, true},      {"heif", Image, true},      {"tif", Image, false},
    {"tiff", Image, false},     {"mp4", Video, true},       {"avi", Video, true},
    {"mov", Video, true},       {"mkv", Video, true},       {"wmv", Video, true},
    {"flv", Video, true},       {"webm", Video, true},      {"pdf", Document, true},
    {"doc", Document, true},    {"docx", Document, true},   {"xls", Document, true},
    {"xlsx", Document, true},   {"ppt", Document, true},    {"pptx", Document, true},
    {"txt", Document, true},    {"csv", Document, true},    {"md", Document, true},
    {"mp3", Audio, true},       {"wav", Audio, true},       {"aac", Audio, true},
    {"ogg", Audio, true},       {"wma", Audio, true},       {"flac", Audio, true},
    {"exe", Software, false},   {"msi", Software, false},   {"dll", Software, false},
    {"sys", Software, false},   {"apk", Software, false},   {"dmg", Software, false},
    {"pkg", Software, false},   {"bat", Software, false},   {"cmd", Software, false},
    {"com", Software, false},
};

// The text after the final dot of the file name; none for a name whose only dot leads it, and for a
// path without a final name.
std::string_view extension_of(std::string_view name) {
  // "a.tar.gz" gives "gz"; ".profile" and "name." both give an empty text.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

std::span<const ExtensionClass> extension_classes() { return kClasses; }

FileClass file_class_of(const std::filesystem::path& path) {
  const std::string& native = path.native();
  auto slash = native.rfind('/');
  std::string_view name = slash == std::string::npos ? std::string_view(native) : std::string_view(native).substr(slash + 1);
  if (name == "." || name == "..") return Other;
  std::string_view ext = extension_of(name);
  // The limit also keeps the loop below inside buf, which holds 16 bytes.
  if (ext.empty() || ext.size() > 16) return Other;  // every class extension is short
  // ASCII extensions (nearly all) are lower-cased on the stack; others go through full case mapping.
  char buf[16];
  std::string full;
  bool ascii = true;
  for (size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  // After a break at a non-ASCII byte buf is only partly filled, so this view must be replaced
  // before it is read.
  std::string_view lower(buf, ext.size());
  // The mapped text is stored in full, declared outside the loop, because lower only points at it
  // and is read until the function returns.
  if (!ascii) lower = full = to_lower_full(ext);
  for (const auto& row : kClasses)
    if (row.extension == lower) return row.file_class;
  return Other;
}

// Returning data() drops the length, so wire_name must give zero-terminated text that outlives
// this call.
const char* classify_file_type(const std::filesystem::path& path) { return wire_name(file_class_of(path)).data(); }

FileClass narrow_extension_class(std::string_view lower_extension) {
  if (lower_extension.empty()) return Other;
  for (const auto& row : kClasses)
    if (row.on_phone && row.extension == lower_extension) return row.file_class;
  return Other;
}

FileClass phone_file_class(std::string_view name) { return narrow_extension_class(lower_ascii(extension_of(name))); }

}  // namespace kolvanet
