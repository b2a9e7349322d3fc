#pragma once
// Catalogue paths of phone files. A phone file is catalogued under its phone path
// ("Internal storage/DCIM/IMG_0001.JPG"). `files.file_path` is unique over the whole catalogue, so
// when that path already belongs to another row (another phone of the same model, whose folders look
// alike), the file is catalogued under its device-qualified path "mtp://<device id>/<phone path>"
// instead. Either form leads back to the phone path with the row's device id.
#include <string>
#include <string_view>

namespace kolvanet {

// "mtp://" + device_id + "/" + phone_path.
std::string qualified_phone_path(std::string_view device_id, std::string_view phone_path);
// The phone path of a catalogue path of the given phone: the qualified form without its prefix, any
// other text as it stands.
std::string phone_path_of(std::string_view device_id, std::string_view catalogue_path);

}  // namespace kolvanet
