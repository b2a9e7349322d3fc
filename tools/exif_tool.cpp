// kolvanet-dev exif FILE: prints what the scanner would store for a picture (its ExifInfo) or a video
// (its capture time, as an ExifInfo with only taken_at) as JSON; null when there is nothing.
#include <iostream>

#include "dev_tools.h"
#include "indexer/exif.h"
#include "base/file_class.h"
#include "indexer/video_time.h"

using namespace kolvanet;

int run_exif_tool(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::cerr << "usage: kolvanet-dev exif FILE\n";
    return 2;
  }
  std::filesystem::path file = args[1];
  std::optional<ExifInfo> info;
  if (file_class_of(file) == FileClass::Video) {
    if (auto t = read_video_creation_time(file)) {
      info.emplace();
      info->taken_at = *t;
    }
  } else {
    info = read_exif(file);
  }
  std::cout << to_json(info) << std::endl;
  return info ? 0 : 1;
}
