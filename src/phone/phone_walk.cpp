#include "phone/phone_walk.h"

#include <array>

#include "app/clock.h"

namespace kolvanet {

namespace {

struct KindRow {
  const char* kind;
  std::array<const char*, 10> extensions;  // unused slots are null
};

constexpr KindRow kKinds[] = {
    {"image", {"jpg", "png", "gif", "bmp", "jpeg", "webp", "heic", "heif"}},
    {"video", {"mp4", "avi", "mov", "mkv", "wmv", "flv", "webm"}},
    {"audio", {"mp3", "wav", "aac", "ogg", "wma", "flac"}},
    {"document", {"pdf", "doc", "xls", "ppt", "txt", "csv", "docx", "xlsx", "pptx", "md"}},
};

void merge(PhoneWalkResult& into, PhoneWalkResult&& from) {
  // A sub-folder whose listing failed is already among the sub-walk's unlisted paths.
  if (!from.complete) into.complete = false;
  for (auto& p : from.unlisted) into.unlisted.push_back(std::move(p));
}

}  // namespace

std::string phone_file_kind(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "other";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& row : kKinds)
    for (const char* e : row.extensions)
      if (e && ext == e) return row.kind;
  return "other";
}

std::string phone_modified_text(std::optional<int64_t> seconds) {
  if (!seconds || *seconds < 0) return {};
  return local_time_text(static_cast<std::time_t>(*seconds));
}

PhoneWalkResult walk_phone_objects(PhoneConnection& phone, const PhoneObjectInfo& parent,
                                   const std::string& parent_path, std::vector<PhoneFile>& files,
                                   const AppHandle& app, uint64_t& counter) {
  PhoneWalkResult result;
  PhoneListing listing;
  try {
    listing = phone.children(parent.id);
  } catch (const PhoneError& e) {
    result.complete = false;
    result.unlisted.push_back(parent_path);
    result.error = e.what();
    return result;
  }
  if (!listing.complete) {
    result.complete = false;
    result.unlisted.push_back(parent_path);
  }
  if (parent.id == kPhoneRootId && listing.objects.empty()) {
    // A locked phone shows no storage: its files are there but cannot be seen.
    result.complete = false;
    result.unlisted.push_back(parent_path);
  }
  for (const auto& object : listing.objects) {
    const std::string& name = object.path_name();
    std::string path = parent_path.empty() ? name : parent_path + "/" + name;
    phone.remember(path, object);
    bool descend = object.is_container();
    if (!descend && object.may_have_children) {
      // Only a listing tells whether an object of another type holds children (an album does).
      try {
        descend = !phone.children(object.id).objects.empty();
      } catch (const PhoneError&) {
        descend = false;
      }
    }
    if (descend) {
      merge(result, walk_phone_objects(phone, object, path, files, app, counter));
      continue;
    }
    PhoneFile f;
    f.path = std::move(path);
    f.name = name;
    f.kind = phone_file_kind(name);
    f.modified = phone_modified_text(object.modified);
    f.object_id = object.id;
    f.size = object.size.value_or(0);
    files.push_back(std::move(f));
    if (++counter % 100 == 0) app.emit("phone-scan:progress", PhoneScanProgress{counter, 0});
  }
  return result;
}

}  // namespace kolvanet
