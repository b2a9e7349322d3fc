#pragma once
// The Baidu Pan web API as the catalogue uses it, authenticated by the browser cookie the user pasted
// in: one page of a directory listing, a walk of the whole drive to five levels below the root, the
// storage quota and the download of one thumbnail. Every call is blocking, on the caller's thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/cloud_file.h"
#include "cloud/cloud_run.h"
#include "platform/http.h"

namespace kolvanet {

struct BaiduClient {
  std::shared_ptr<http::Client> http;
  std::string host;  // scheme and host of the web API, without a trailing "/"
  // The run's pace and bounds (one per run; a client made without one gets its own).
  std::shared_ptr<CloudPace> pace = std::make_shared<CloudPace>(kBaiduInterval);
};

struct BaiduListPage {
  std::vector<CloudFile> files;
  bool has_more = false;  // the page held 500 entries or more
  size_t entries = 0;     // entries in the reply, those left out included
  size_t skipped = 0;  // entries left out: a refused name or path, a member missing, of the wrong kind or out of bounds
  std::vector<std::pair<std::string, std::string>> thumbs;  // (path, url1) of files
};

inline constexpr uint32_t kBaiduPageSize = 500;

// The mime type of a name: "image/", "video/", "document/" or "audio/" and the extension (compared
// and written in lower case), else "application/octet-stream".
std::string baidu_mime_type(std::string_view name);

// Decodes one listing reply; throws CommandError "Baidu API parse failed: {e}" (also for a reply
// without a list: a listing that says nothing is not an empty folder) or "Baidu API error {errno}:
// {guid_info}". Each entry is judged alone: one that cannot be a catalogue row (a refused name or
// path, a required member missing or of the wrong kind, a size beyond 2^53 bytes, a time outside the
// years 1970–2100) is left out and counted, and the rest of the page stands.
BaiduListPage decode_baidu_list(const std::string& body);

// One page (500 entries from page × 500) of a directory. Throws CommandError.
BaiduListPage baidu_list_dir(const BaiduClient& client, const std::string& cookie, const std::string& dir,
                             uint32_t page);

// Everything below `dir`, each directory's entry after its contents; directories down to five levels
// below the root are opened (cloud_walk_descends). The pages of a folder are asked from the number of
// entries received so far (a server may page by fewer than 500); a full page asks for the next, an
// empty one ends the folder, and a short one ends it too unless ending there would remove a `stored`
// row (one below the folder under a name it did not list): then the next offset is asked and the folder
// ends only when that comes back empty. A folder whose pages repeat or pass the page cap fails; the
// run's bounds are counted in the client's pace. A sub-directory that cannot be listed, or whose
// entries were left out, is reported and recorded as a gap of the listing; a failure of `dir`'s own
// pages throws CommandError.
std::vector<CloudFile> baidu_walk_dir(const BaiduClient& client, const std::string& cookie, const std::string& dir,
                                      uint32_t depth, CloudListing& listing, const StoredKeys* stored = nullptr);

// (total, used) in bytes. Throws CommandError.
std::pair<uint64_t, uint64_t> baidu_get_quota(const BaiduClient& client, const std::string& cookie);

// The thumbnail's bytes, or none (a refused address, a failed request, a body under 100 bytes; a
// status outside 2xx is reported as "[baidu-thumb] CDN error {status}").
std::optional<std::string> baidu_fetch_thumb(const BaiduClient& client, const std::string& url);

}  // namespace kolvanet
