/*
 * Turns a path into one of six fixed class words by its extension alone; the file is never opened.
 * The path's text is cut to its last name, then to what follows that name's last dot, and the
 * lower-cased result is compared with a constant table row by row. A path without a usable
 * extension ends as "other".
 */
#include "indexer/file_class.h"

#include <array>
#include <string>
#include <string_view>

#include "platform/unicode_case.h"

namespace kolvanet {

namespace {

struct ClassRow {
  std::string_view ext;
  const char* cls;
};

// Keys must be lower case and at most 16 bytes, since the lookup lower-cases its input and turns
// longer extensions away first.
constexpr std::array kClasses{
    ClassRow{"jpg", "image"},    ClassRow{"jpeg", "image"},    ClassRow{"png", "image"},
    ClassRow{"gif", "image"},    ClassRow{"bmp", "image"},     ClassRow{"webp", "image"},
    ClassRow{"heic", "image"},   ClassRow{"heif", "image"},    ClassRow{"tif", "image"},
    ClassRow{"tiff", "image"},   ClassRow{"mp4", "video"},     ClassRow{"avi", "video"},
    ClassRow{"mov", "video"},    ClassRow{"mkv", "video"},     ClassRow{"wmv", "video"},
    ClassRow{"flv", "video"},    ClassRow{"webm", "video"},    ClassRow{"pdf", "document"},
    ClassRow{"doc", "document"}, ClassRow{"docx", "document"}, ClassRow{"xls", "document"},
    ClassRow{"xlsx", "document"}, ClassRow{"ppt", "document"}, ClassRow{"pptx", "document"},
    ClassRow{"txt", "document"}, ClassRow{"csv", "document"},  ClassRow{"md", "document"},
    ClassRow{"mp3", "audio"},    ClassRow{"wav", "audio"},     ClassRow{"aac", "audio"},
    ClassRow{"ogg", "audio"},    ClassRow{"wma", "audio"},     ClassRow{"flac", "audio"},
    ClassRow{"exe", "software"}, ClassRow{"msi", "software"},  ClassRow{"dll", "software"},
    ClassRow{"sys", "software"}, ClassRow{"apk", "software"},  ClassRow{"dmg", "software"},
    ClassRow{"pkg", "software"}, ClassRow{"bat", "software"},  ClassRow{"cmd", "software"},
    ClassRow{"com", "software"},
};

// The text after the final dot of the file name; none for a name whose only dot leads it, and for a
// path without a final name.
std::string_view extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  // For "archive.tar.gz" the last dot leaves "gz"; ".bashrc" has its only dot at 0 and gives
  // nothing.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

const char* classify_file_type(const std::filesystem::path& path) {
  const std::string& native = path.native();
  auto slash = native.rfind('/');
  std::string_view name = slash == std::string::npos ? std::string_view(native) : std::string_view(native).substr(slash + 1);
  if (name == "." || name == "..") return "other";
  std::string_view ext = extension_of(name);
  // The limit equals the size of buf below, so the copying loop cannot run past it; the two must
  // change together.
  if (ext.empty() || ext.size() > 16) return "other";  // every class extension is short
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
  std::string_view lower(buf, ext.size());
  // After an early break buf is only partly filled, so the view is replaced before it is read. The
  // mapped text is kept in full because a view of the temporary would dangle.
  if (!ascii) lower = full = to_lower_full(ext);
  for (const auto& row : kClasses)
    if (row.ext == lower) return row.cls;
  return "other";
}

}  // namespace kolvanet
