#pragma once
// The class of a file by its extension: the value of the catalogue's `file_type` column. One table
// serves every source; phones use the narrower part of it marked `on_phone`.
#include <filesystem>
#include <span>
#include <string_view>

#include "base/vocabulary.h"

namespace kolvanet {

struct ExtensionClass {
  std::string_view extension;  // lower case, without the dot
  FileClass file_class;
  // Whether a phone's walk gives this class too. Phones know no TIFF and no software class: their
  // catalogue rows have always classed those files "other" (changing that would re-class rows already
  // stored), and only a phone's "image" files are fetched whole for thumbnails.
  bool on_phone;
};

// Every extension with a class; any other extension is "other".
std::span<const ExtensionClass> extension_classes();

// The class of a path by the text after its name's last dot, lower-cased with full Unicode case
// mapping; a name without a dot, or whose only dot leads it, is Other. Never fails.
FileClass file_class_of(const std::filesystem::path& path);
// The wire name of file_class_of ("image", "video", "document", "audio", "software" or "other"; a
// static text).
const char* classify_file_type(const std::filesystem::path& path);

// The class a phone's walk gives a file name: the extension after the last dot, ASCII lower-cased,
// looked up among the rows marked on_phone; Other otherwise.
FileClass phone_file_class(std::string_view name);
// The class of an extension already lower-cased among the rows marked on_phone; Other otherwise. The
// cloud drives class their listings' names by these rows too, each adding only what its provider
// names its own way.
FileClass narrow_extension_class(std::string_view lower_extension);

}  // namespace kolvanet
