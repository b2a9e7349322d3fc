// Commands of the thumbnails: get_thumbnail, get_image_base64 (bodies in src/thumbnail/thumbnail_requests.cpp).
#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "db/database.h"
#include "thumbnail/thumbnail_requests.h"

namespace kolvanet {

void register_thumbnail_commands(CommandTable& t) {
  t.add(
      "get_thumbnail",
      [](AppHandle app, ThumbnailManager& manager, Database& db, const std::string& file_path) {
        return get_thumbnail(app, manager, db, file_path);
      },
      App{}, State<ThumbnailManager>{"manager"}, State<Database>{"db"}, Arg<std::string>{"filePath"});
  // The catalogue handle is taken so that only catalogued files are read.
  t.add(
      "get_image_base64", [](Database& db, const std::string& file_path) { return get_image_base64(db, file_path); },
      State<Database>{"db"}, Arg<std::string>{"filePath"});
}

}  // namespace kolvanet
