/*
 * Lists the files of a cloud account over HTTP and turns the replies into catalogue rows. Requests
 * go through AliSession, which renews the access token and paces the calls; list_request turns
 * failures into AliRequestError, and map_item accepts or refuses single items. ali_list_drive
 * first gathers top-level entries from several look-ups, where the later ones add only ids not yet
 * seen, and then walks the folders among them. Failing to get the first token or the list of
 * drives ends the run, while a failed listing request, unless it is an expected "not found", marks
 * the listing incomplete.
 */
#include "cloud/aliyun_client.h"

#include <unordered_set>

#include "base/error_report.h"
#include "base/file_class.h"
#include "base/vocabulary.h"
#include "cloud/cloud_reply.h"
#include "cloud/json_fields.h"

namespace kolvanet {

namespace {

namespace cj = cloud_json;

constexpr int kAliPageLimit = 200;

http::Request json_post(const std::string& url, const std::optional<nlohmann::json>& body) {
  auto r = cloud_request("POST", url);
  if (body) {
    r.headers.emplace_back("Content-Type", "application/json");
    // With the replace handler, a string that is not valid UTF-8 is sent with U+FFFD in it instead
    // of making dump throw.
    r.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return r;
}

// An item judged for a catalogue row: an id (a non-empty text), a name (a text, or none), a size
// (none, or an integer of 0 to 2^53) and a time (none, or a text of the years 1970 to 2100), the id and
// name passing refused_name. None for an item that cannot be one.
std::optional<CloudFile> map_item(const nlohmann::json& item) {
  CloudFile f;
  const auto& id = cj::at(item, "file_id");
  const auto& name = cj::at(item, "name");
  const auto& size = cj::at(item, "size");
  const auto& time = cj::at(item, "updated_at");
  if (!id.is_string() || !(name.is_string() || name.is_null())) return std::nullopt;
  // The path of a cloud file is its id: the walk sends it back as the parent folder, and
  // thumbnails are keyed by it.
  f.path = id.get<std::string>();
  if (name.is_string()) f.name = name.get<std::string>();
  if (f.path.empty() || refused_name(f.path) || refused_name(f.name)) return std::nullopt;
  // Unsigned numbers are accepted first, so that one above the int64_t range is not read as
  // signed; the limit below refuses it. A size of -1 or 1.5 fails both tests and falls to the
  // branch that lets only null through.
  if (size.is_number_unsigned() || (size.is_number_integer() && size.get<int64_t>() >= 0)) {
    f.size = size.get<uint64_t>();
    if (f.size > kMaxCloudSize) return std::nullopt;
  } else if (!size.is_null()) {
    return std::nullopt;
  }
  if (time.is_string()) {
    f.modified_at = time.get<std::string>();
    if (!f.modified_at.empty() && (!iso_time_in_bounds(f.modified_at) || refused_name(f.modified_at)))
      return std::nullopt;
  } else if (!time.is_null()) {
    return std::nullopt;
  }
  return f;
}

// The code of an error reply ("NotFound.File"), or "".
std::string error_code(const std::string& body) {
  try {
    return cj::loose_text(parse_reply(body), "code").value_or("");
  } catch (const std::exception&) {
    // A body that is not JSON gives no code, so list_request treats such a 404 as a failure and
    // not as an absent folder.
    return "";
  }
}

// The items of a reply that must be a listing: an error `code`, or no `items` list, fails the page.
const nlohmann::json& listing_items(const nlohmann::json& reply) {
  if (auto code = cj::loose_text(reply, "code"); code && !code->empty())
    throw AliRequestError("列表请求失败: " + safe_text(*code, 64) + ": " + safe_text(cj::loose_text(reply, "message").value_or("")),
                          false);
  if (auto code = reply_error_code(reply); !code.empty()) throw AliRequestError("列表请求失败: " + code, false);
  const auto& items = cj::at(reply, "items");
  if (!items.is_array()) throw AliRequestError("解析列表响应失败: the reply holds no list of items", false);
  // The caller gets a reference into `reply`, which therefore has to outlive the loop over its
  // items.
  return items;
}

// Sends one listing request and reads its JSON reply; a transport failure, a refusal by status, a body
// that is not JSON all fail the request.
nlohmann::json list_request(AliSession& s, const std::string& url, const nlohmann::json& body) {
  http::Response resp;
  try {
    resp = s.post(url, body);
  } catch (const http::HttpError& e) {
    throw AliRequestError(cloud_request_error(e, "列表请求失败: ").what(), false);
  } catch (const AliRequestError&) {
    // Passed on unchanged, because the handler below would rebuild it with `absent` false.
    throw;
  } catch (const CommandError& e) {
    throw AliRequestError(e.what(), false);  // the access token could not be renewed
  }
  // Only a definite "not found" of the thing asked for means that it is not there; a refusal (400,
  // 403 and the rest) is a failure.
  if (!resp.ok()) {
    // Both signs are needed: a 404 with code "NotFound.File" means absent, while a 404 with some
    // other body, or that code under status 400, is a failure.
    const bool absent = resp.status == 404 && error_code(resp.body).starts_with("NotFound");
    throw AliRequestError("列表请求失败: HTTP " + status_with_reason(resp.status), absent);
  }
  try {
    return parse_reply(resp.body);
  } catch (const std::exception& e) {
    throw AliRequestError(std::string("解析列表响应失败: ") + e.what(), false);
  }
}

// The look-ups that normally find nothing (names as folder ids, drives without albums) skip a definite
// "not found"; every other failure makes the listing incomplete.
template <typename F>
void optional_part(CloudListing& listing, F&& f) {
  try {
    f();
  } catch (const AliRequestError& e) {
    // Other exception types are not caught here and go on to the caller.
    if (!e.absent) listing.note_incomplete(e.what());
  }
}

}  // namespace

AliToken ali_refresh_access_token(http::Client& http, const std::string& auth_host, const std::string& refresh_token) {
  http::Response resp;
  try {
    resp = http.perform(
        json_post(auth_host + "/v2/account/token", nlohmann::json{{"grant_type", "refresh_token"},
                                                                  {"refresh_token", refresh_token}}));
  } catch (const http::HttpError& e) {
    throw cloud_request_error(e, "网络请求失败: ");
  }
  AliToken t;
  try {
    auto v = parse_reply(resp.body);
    // The status is tested after the parse, so an error page that is not JSON is reported as a
    // parse failure. Either way the handler below turns it into a CommandError with the same
    // prefix.
    if (!resp.ok()) throw std::runtime_error("HTTP " + status_with_reason(resp.status));
    const char* rec = "TokenResponse";
    cj::expect_object(v, rec);
    t.access_token = *cj::text(v, rec, "access_token", true);
    t.refresh_token = cj::text(v, rec, "refresh_token", false, true);
    // A missing or null lifetime leaves expires_in unset, which access_token takes as a token
    // without a known end.
    if (const auto* e = cj::member(v, rec, "expires_in", false); e && !e->is_null()) t.expires_in = cj::i64(v, rec, "expires_in");
  } catch (const std::exception& e) {
    throw CommandError(std::string("解析响应失败: ") + e.what());
  }
  if (t.access_token.empty()) throw CommandError("refresh_token 无效或已过期");
  return t;
}

AliListPage decode_ali_list(const nlohmann::json& reply) {
  AliListPage page;
  for (const auto& item : listing_items(reply)) {
    auto mapped = map_item(item);
    if (!mapped) {
      ++page.skipped;
      continue;
    }
    CloudFile f = std::move(*mapped);
    // map_item leaves is_dir and mime_type to its callers. A missing type makes the item a file.
    f.is_dir = cj::loose_text(item, "type") == "folder";
    // The category is preferred to the MIME type because the picture count in ali_list_drive
    // compares with the plain word "image", which "image/png" would not match.
    auto category = cj::loose_text(item, "category");
    if (category && !category->empty()) f.mime_type = *category;
    else f.mime_type = cj::loose_text(item, "mime_type").value_or("");
    // Copies the id, so this has to come before f is moved into the page.
    if (auto thumb = cj::loose_text(item, "thumbnail"); thumb && !thumb->empty()) page.thumbs.emplace_back(f.path, *thumb);
    page.files.push_back(std::move(f));
  }
  // An empty marker counts as none; all_pages goes on for as long as next_marker is set.
  if (auto marker = cj::loose_text(reply, "next_marker"); marker && !marker->empty()) page.next_marker = marker;
  return page;
}

AliSession::AliSession(std::shared_ptr<http::Client> http, CloudEndpoints endpoints, std::string refresh_token,
                       std::function<void(const std::string&)> store_refresh_token, Now now)
    : pace_(std::make_shared<CloudPace>(kAliyunInterval)),
      http_(std::move(http)),
      endpoints_(std::move(endpoints)),
      refresh_(std::move(refresh_token)),
      store_(std::move(store_refresh_token)),
      now_(std::move(now)) {}

const std::string& AliSession::access_token() {
  // A token without a known expiry is used until a 401 makes post clear have_access_.
  if (have_access_ && (!expires_at_ || now_() < *expires_at_)) return access_;
  // Taken before the request, so the time the exchange takes shortens the token's assumed life
  // instead of stretching it.
  auto started = now_();
  AliToken t = ali_refresh_access_token(*http_, endpoints_.ali_auth_host, refresh_);
  // The provider may retire the token just used: the new one is stored before it is ever relied on.
  if (t.refresh_token && !t.refresh_token->empty() && *t.refresh_token != refresh_) {
    refresh_ = *t.refresh_token;
    if (store_) store_(refresh_);
  }
  access_ = std::move(t.access_token);
  have_access_ = true;
  expires_at_.reset();
  if (t.expires_in) {
    int64_t life = *t.expires_in;
    // Renews a minute early where the life allows it: 7200 seconds count as 7140, while 90 stay
    // 90. A negative life becomes 0, so the next call renews again.
    int64_t margin = life > 120 ? 60 : 0;
    expires_at_ = started + std::chrono::seconds(std::max<int64_t>(0, life - margin));
  }
  return access_;
}

http::Response AliSession::post(const std::string& url, const std::optional<nlohmann::json>& body) {
  auto r = json_post(url, body);
  r.headers.emplace_back("Authorization", "Bearer " + access_token());
  http::Response resp = pace_->perform(*http_, r);
  if (resp.status != 401) return resp;
  // Forces a renewal even if the token had not reached its expiry, then sends the request once
  // more. A second 401 is returned to the caller like any other response.
  have_access_ = false;
  // The Authorization header is the last one added, which is what back() relies on; a header
  // appended after it would be overwritten here.
  r.headers.back().second = "Bearer " + access_token();
  return pace_->perform(*http_, r);
}

AliListPage ali_list_page(AliSession& s, const std::string& drive_id, const std::string& parent,
                          const std::optional<std::string>& marker) {
  // An empty parent and "/" both stand for the top folder, which the service knows as "root".
  nlohmann::json body = {{"drive_id", drive_id},
                         {"parent_file_id", parent.empty() || parent == "/" ? "root" : parent},
                         {"limit", kAliPageLimit},
                         {"image_thumbnail_process", "image/resize,w_160/format,jpeg"},
                         {"video_thumbnail_process", "video/snapshot,t_1000,f_jpg,ar_auto,w_300"}};
  if (marker) body["marker"] = *marker;
  return decode_ali_list(list_request(s, s.endpoints().ali_api_host + "/adrive/v2/file/list", body));
}

namespace {

// Every page of one folder of one drive; a failed page fails the folder.
AliListPage all_pages(AliSession& s, const std::string& drive_id, const std::string& parent) {
  AliListPage all;
  // A folder ends only where a page gives no next marker.
  std::optional<std::string> marker;
  FolderPages pages(s.pace().limits().pages_per_folder);
  do {
    AliListPage p = ali_list_page(s, drive_id, parent, marker);
    s.pace().count_entries(p.files.size());
    if (p.next_marker) {
      // The ids are collected before the files are moved into `all` below, which would leave empty
      // paths for the digest.
      std::vector<std::string> keys;
      for (const auto& f : p.files) keys.push_back(f.path);
      try {
        pages.next(*p.next_marker, page_digest(keys));
      } catch (const CommandError& e) {
        // Converted because the loop over drives in ali_list_drive catches AliRequestError alone;
        // a plain CommandError would pass it and end the run.
        throw AliRequestError(e.what(), false);
      }
    }
    all.files.insert(all.files.end(), std::make_move_iterator(p.files.begin()), std::make_move_iterator(p.files.end()));
    all.thumbs.insert(all.thumbs.end(), p.thumbs.begin(), p.thumbs.end());
    all.skipped += p.skipped;
    marker = p.next_marker;
  } while (marker);
  return all;
}

std::vector<std::string> drive_ids(AliSession& s) {
  http::Response resp;
  try {
    resp = s.post(s.endpoints().ali_user_host + "/v2/user/get", std::nullopt);
  } catch (const http::HttpError& e) {
    throw cloud_request_error(e, "获取用户信息失败: ");
  }
  // Without the user's drives nothing can be listed, and an empty listing must not be taken for an
  // empty drive: a refused or misshapen answer fails the run.
  if (!resp.ok()) throw CommandError("获取用户信息失败: HTTP " + status_with_reason(resp.status));
  nlohmann::json info;
  try {
    info = parse_reply(resp.body);
  } catch (const std::exception& e) {
    throw CommandError(std::string("解析用户信息失败: ") + e.what());
  }
  if (!info.is_object()) throw CommandError("解析用户信息失败: " + shown_value(info));
  if (auto code = reply_error_code(info); !code.empty()) throw CommandError("获取用户信息失败: " + code);
  // The default drive is required, while the other three are added only where the reply names
  // them.
  auto main_drive = cj::loose_text(info, "default_drive_id");
  if (!main_drive || main_drive->empty() || refused_name(*main_drive))
    throw CommandError("获取用户信息失败: 回复中没有默认网盘");
  std::vector<std::string> drives;
  for (const char* key : {"default_drive_id", "backup_drive_id", "resource_drive_id", "sbox_drive_id"}) {
    // Two keys may hold the same id; it is kept once, at its first place, so that drive is not
    // listed twice.
    auto id = cj::loose_text(info, key);
    if (id && !id->empty() && std::find(drives.begin(), drives.end(), *id) == drives.end()) drives.push_back(*id);
  }
  return drives;
}

}  // namespace

// Depth-first walk that returns the contents of a subfolder ahead of the subfolder's own row.
// Failing to list folder_id itself throws to the caller, whereas a failing subfolder only marks
// the listing incomplete and its siblings are still walked.
std::vector<CloudFile> ali_walk_folder(AliSession& s, const std::string& drive_id, const std::string& folder_id,
                                       uint32_t depth, CloudListing& listing) {
  std::vector<CloudFile> out;
  AliListPage page = all_pages(s, drive_id, folder_id);
  listing.note_skipped(page.skipped, std::nullopt);
  for (auto& [id, url] : page.thumbs) listing.thumbs[id] = url;
  for (auto& f : page.files) {
    // A folder too deep to descend into still gets its row; only its contents are left out.
    if (f.is_dir && cloud_walk_descends(depth)) {
      try {
        auto sub = ali_walk_folder(s, drive_id, f.path, depth + 1, listing);
        out.insert(out.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
      } catch (const CommandError& e) {
        listing.note_incomplete(e.what());
      }
    }
    // Comes after the recursion, which still needs f.path; the move would empty it.
    out.push_back(std::move(f));
  }
  return out;
}

CloudListing ali_list_drive(AliSession& s) {
  CloudListing listing;
  // A failed renewal here leaves as a CommandError and ends the run. Inside list_request the same
  // failure becomes an AliRequestError, which would only mark the listing incomplete.
  s.access_token();
  const auto drives = drive_ids(s);
  const std::string& api = s.endpoints().ali_api_host;

  // Top-level entries with the drive each came from, and the thumbnail pairs in order.
  std::vector<std::pair<CloudFile, std::string>> top;
  std::unordered_set<std::string> seen;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::unordered_set<std::string> paired;
  // With only_new false each pair is kept and its id recorded; with true, a pair whose id is
  // already recorded is dropped, so the look-ups by name cannot replace a thumbnail found in a
  // root folder.
  auto add_pairs = [&](const std::vector<std::pair<std::string, std::string>>& p, bool only_new) {
    for (const auto& pr : p)
      if (!only_new || paired.insert(pr.first).second) {
        paired.insert(pr.first);
        pairs.push_back(pr);
      }
  };

  for (const auto& drive : drives) {
    try {
      AliListPage p = all_pages(s, drive, "root");
      listing.note_skipped(p.skipped, std::nullopt);
      for (auto& f : p.files) {
        // Records the id before the move empties f. The root folders fill `seen` without testing
        // it; the look-ups further down do test it.
        seen.insert(f.path);
        top.emplace_back(std::move(f), drive);
      }
      add_pairs(p.thumbs, false);
    } catch (const AliRequestError& e) {
      listing.note_incomplete(e.what());
    }
  }

  // Album-like folders looked up by name.
  for (const char* name : {"相册", "相册备份", "照片", "图片", "album", "photo"}) {
    for (const auto& drive : drives) {
      optional_part(listing, [&] {
        AliListPage p = ali_list_page(s, drive, name, std::nullopt);
        listing.note_skipped(p.skipped, std::nullopt);
        // insert().second is true only for a new id, so an entry found earlier keeps its row and
        // the drive it came with.
        for (auto& f : p.files)
          if (seen.insert(f.path).second) top.emplace_back(std::move(f), drive);
        add_pairs(p.thumbs, true);
      });
    }
  }

  // Albums.
  for (const auto& drive : drives) {
    std::vector<CloudFile> album_files;
    optional_part(listing, [&] {
      auto reply = list_request(s, api + "/adrive/v1/album/list", {{"drive_id", drive}});
      for (const auto& album : listing_items(reply)) {
        std::string id = cj::loose_text(album, "album_id").value_or(cj::loose_text(album, "id").value_or(""));
        if (id.empty()) continue;
        // Nested so that one failing album is noted by itself and the remaining albums of the
        // drive are still read.
        optional_part(listing, [&] {
          auto contents = list_request(s, api + "/adrive/v2/file/list",
                                       {{"drive_id", drive}, {"parent_file_id", id}, {"limit", kAliPageLimit}});
          uint64_t skipped = 0;
          for (const auto& item : listing_items(contents)) {
            auto f = map_item(item);
            if (!f) {
              ++skipped;
              continue;
            }
            // Album items without a category are taken for pictures. They then count in `pictures`
            // below, and one is enough to keep the search by type from running.
            f->mime_type = cj::loose_text(item, "category").value_or("image");
            album_files.push_back(std::move(*f));
          }
          listing.note_skipped(skipped, std::nullopt);
        });
      }
    });
    for (auto& f : album_files)
      if (seen.insert(f.path).second) top.emplace_back(std::move(f), drive);
  }

  // No picture at all among them: search by type.
  size_t pictures = 0;
  // Folders have not been walked yet, so pictures that lie only inside them do not count and the
  // search still runs.
  for (const auto& [f, _] : top)
    if (!f.is_dir && f.mime_type == "image") ++pictures;
  if (pictures == 0) {
    for (const auto& drive : drives) {
      for (const char* type : {"image", "video", "audio", "doc"}) {
        optional_part(listing, [&] {
          auto reply = list_request(s, api + "/adrive/v2/file/search",
                                    {{"drive_id", drive}, {"query", std::string("type:") + type}, {"limit", kAliPageLimit}});
          uint64_t skipped = 0;
          for (const auto& item : listing_items(reply)) {
            auto f = map_item(item);
            if (!f) {
              ++skipped;
              continue;
            }
            // The type searched for replaces whatever the item says of itself; ali_file_type later
            // maps "doc" to the document class.
            f->mime_type = type;
            if (seen.insert(f->path).second) top.emplace_back(std::move(*f), drive);
          }
          listing.note_skipped(skipped, std::nullopt);
        });
      }
    }
  }

  // Stored before the walk, so a thumbnail met again inside a folder replaces the one from here.
  for (auto& [id, url] : pairs) listing.thumbs[id] = url;
  for (auto& [f, drive] : top) {
    if (f.is_dir) {
      try {
        // Folders in `top` start at depth 1, their subfolders at 2, and cloud_walk_descends is
        // asked with these numbers.
        auto sub = ali_walk_folder(s, drive, f.path, 1, listing);
        listing.entries.insert(listing.entries.end(), std::make_move_iterator(sub.begin()),
                               std::make_move_iterator(sub.end()));
      } catch (const CommandError& e) {
        report_error("[ali] skip dir " + f.path + ": " + redact_addresses(e.what()));
        listing.note_incomplete(e.what());
      }
    }
    // Reached after a failed walk too, so the folder keeps its own row even when its contents are
    // lacking.
    listing.entries.push_back(std::move(f));
  }
  return listing;
}

std::optional<std::string> ali_fetch_thumb(http::Client& http, const CloudEndpoints& endpoints, const std::string& url) {
  // The address comes out of a listing reply, so it is checked against the API host before any
  // request is made. A refusal gives no thumbnail, just as a failed download does.
  if (!reply_address_allowed(url, endpoints.ali_api_host)) return std::nullopt;
  auto r = cloud_request("GET", url);
  r.headers.emplace_back("Referer", endpoints.ali_web_origin + "/");
  try {
    auto resp = http.perform(r);
    // A body of 99 bytes or fewer counts as no picture, even with a success status.
    if (!resp.ok() || resp.body.size() < 100) return std::nullopt;
    // body is a member, not a local variable, so without the move the bytes would be copied into
    // the result.
    return std::move(resp.body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Aliyun's own category names first, then its MIME type, then the shared extension table's narrow
// rows (base/file_class.h) with Aliyun's own "zip" class (archives and installers) beside them.
std::string ali_file_type(const CloudFile& f) {
  const auto name = [](FileClass c) { return std::string(wire_name(c)); };
  const std::string& m = f.mime_type;
  // Only these three classes are accepted from the category. A value such as "other" or "software"
  // matches none of the tests down to the extension, which then decides.
  if (auto c = parse_file_class(m); c && (*c == FileClass::Image || *c == FileClass::Video || *c == FileClass::Audio))
    return m;
  if (m == "doc") return name(FileClass::Document);
  if (m == "zip") return name(FileClass::Software);
  // "image/png" gives "image"; without a slash, find returns npos and the whole text is taken.
  std::string top = m.substr(0, m.find('/'));
  if (top == "text") return name(FileClass::Document);
  // "application/pdf" is a document, and so are the office types with "document" in their names;
  // "application/octet-stream" goes on to the extension.
  if (top == "application" && (m.find("pdf") != std::string::npos || m.find("document") != std::string::npos))
    return name(FileClass::Document);
  if (auto c = parse_file_class(top); c && (*c == FileClass::Image || *c == FileClass::Video || *c == FileClass::Audio))
    return top;

  static constexpr std::string_view kAliSoftware[] = {"7z", "exe", "msi", "apk", "dmg", "zip", "rar", "iso"};
  size_t dot = f.name.rfind('.');
  // A leading dot marks no extension: ".zip" is "other", while "a.zip" goes on with "zip".
  if (dot == std::string::npos || dot == 0) return name(FileClass::Other);
  std::string ext = lower_ascii(std::string_view(f.name).substr(dot + 1));
  // The shared table has the first word, so the list below decides only for extensions it classes
  // as Other.
  if (FileClass c = narrow_extension_class(ext); c != FileClass::Other) return name(c);
  for (auto e : kAliSoftware)
    if (ext == e) return name(FileClass::Software);
  return name(FileClass::Other);
}

}  // namespace kolvanet
