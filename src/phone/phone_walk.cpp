/*
 * Turns a phone's object tree into file records by recursion: each call lists one parent, records
 * its files and calls itself for whatever has children. The file list and the counter are shared
 * by reference through the whole recursion, while completeness travels back up in the returned
 * results, joined by merge. A PhoneError from a listing is caught here, so the walk goes on with
 * the other branches.
 */
#include "phone/phone_walk.h"

#include "base/file_class.h"
#include "base/local_time.h"

namespace kolvanet {

namespace {

// The sub-walk's error text is not carried up, so the outermost result has an error only when its
// own first listing threw.
void merge(PhoneWalkResult& into, PhoneWalkResult&& from) {
  // A sub-folder whose listing failed is already among the sub-walk's unlisted paths.
  if (!from.complete) into.complete = false;
  for (auto& p : from.unlisted) into.unlisted.push_back(std::move(p));
}

}  // namespace

std::string phone_file_kind(std::string_view name) { return std::string(wire_name(phone_file_class(name))); }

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
  // What did arrive is still walked below, so a broken-off listing yields both files and an
  // unlisted path.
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
      // An album found by the probe is listed a second time here, since the probe keeps only
      // whether it was empty.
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
