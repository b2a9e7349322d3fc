// kolvanet-dev thumbnail FILE OUT: builds a local file's thumbnail as a thumbnail request does
// (a video's frame; a picture's upright embedded preview, else the decoded picture) and writes the
// JPEG to OUT. Exit 1 when no thumbnail can be had.
#include <stdlib.h>

#include <filesystem>
#include <iostream>

#include "base/file_class.h"
#include "dev_tools.h"
#include "thumbnail/thumbnail_builders.h"

using namespace kolvanet;

int run_thumbnail_tool(const std::vector<std::string>& args) {
  if (args.size() != 3) {
    std::cerr << "usage: kolvanet-dev thumbnail FILE OUT\n";
    return 2;
  }
  std::string folder = (std::filesystem::temp_directory_path() / "kolvanet-thumb-XXXXXX").string();
  if (!::mkdtemp(folder.data())) {
    std::cerr << "cannot make a temporary folder\n";
    return 1;
  }
  const std::filesystem::path file = std::filesystem::absolute(args[1]);
  std::optional<std::filesystem::path> made;
  {
    ThumbnailManager manager{folder};
    made = build_local_thumbnail(manager, file.string(), file_class_of(file) == FileClass::Video);
  }
  std::error_code ec;
  if (made) std::filesystem::copy_file(*made, args[2], std::filesystem::copy_options::overwrite_existing, ec);
  std::filesystem::remove_all(folder);
  if (!made || ec) {
    std::cerr << "no thumbnail\n";
    return 1;
  }
  return 0;
}
