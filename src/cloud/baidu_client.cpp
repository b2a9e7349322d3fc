#include "cloud/baidu_client.h"

#include <unordered_set>

#include "base/error_report.h"
#include "base/errors.h"
#include "base/file_class.h"
#include "cloud/cloud_http.h"
#include "cloud/cloud_reply.h"
#include "cloud/json_fields.h"

namespace kolvanet {

namespace {

namespace cj = cloud_json;

// An entry that cannot be a catalogue row.
struct BadEntry {};

// The text after the last ".", lower-cased; none without a "." or when the only "." comes first.
std::optional<std::string> extension_of(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return lower_ascii(name.substr(dot + 1));
}

// One entry; throws cloud_json::DecodeError or BadEntry.
CloudFile decode_item(const nlohmann::json& v, std::vector<std::pair<std::string, std::string>>& thumbs) {
  const char* rec = "BaiduFileItem";
  cj::expect_object(v, rec);
  CloudFile f;
  f.name = *cj::text(v, rec, "server_filename", true);
  f.path = *cj::text(v, rec, "path", true);
  f.size = *cj::u64(v, rec, "size");
  int64_t isdir = *cj::i64(v, rec, "isdir");
  int64_t mtime = *cj::i64(v, rec, "server_mtime");
  cj::i64(v, rec, "category");
  cj::u64(v, rec, "fs_id");
  std::optional<std::string> url1;
  if (const auto* t = cj::member(v, rec, "thumbs", false); t && !t->is_null()) {
    cj::expect_object(*t, "BaiduThumbs");
    for (const char* key : {"icon", "url2", "url3"}) cj::text(*t, "BaiduThumbs", key, false, true);
    url1 = cj::text(*t, "BaiduThumbs", "url1", false, true);
  }
  if (f.path.empty() || refused_name(f.path) || refused_name(f.name) || f.size > kMaxCloudSize ||
      !cloud_seconds_in_bounds(mtime))
    throw BadEntry{};
  f.is_dir = isdir == 1;
  f.modified_at = utc_time_text(mtime);
  f.mime_type = f.is_dir ? "inode/directory" : baidu_mime_type(f.name);
  if (!f.is_dir && url1) thumbs.emplace_back(f.path, *url1);
  return f;
}

// An API request (with the cookie) goes at the run's pace; a thumbnail from the provider's CDN does not.
http::Response get(const BaiduClient& client, const std::string& url, const std::string* cookie) {
  auto r = cloud_request("GET", url);
  r.headers.emplace_back("User-Agent", kBrowserUserAgent);
  if (!cookie) return client.http->perform(r);
  r.headers.emplace_back("Cookie", *cookie);
  return client.pace->perform(*client.http, r);
}

}  // namespace

// The shared extension table's narrow rows (base/file_class.h) as "<class>/<extension>".
std::string baidu_mime_type(std::string_view name) {
  if (auto ext = extension_of(name))
    if (FileClass c = narrow_extension_class(*ext); c != FileClass::Other) return std::string(wire_name(c)) + "/" + *ext;
  return "application/octet-stream";
}

BaiduListPage decode_baidu_list(const std::string& body) {
  BaiduListPage page;
  int64_t err = 0;
  std::string guid_info;
  try {
    auto v = parse_reply(body);
    const char* rec = "BaiduApiResponse";
    cj::expect_object(v, rec);
    err = *cj::i64(v, rec, "errno");
    guid_info = safe_text(cj::text(v, rec, "guid_info", false).value_or(""));
    if (err == 0) {
      if (auto code = reply_error_code(v); !code.empty()) throw cj::DecodeError("the reply carries an error: " + code);
      const auto* list = cj::member(v, rec, "list", true);
      if (!list->is_array())
        throw cj::DecodeError("BaiduApiResponse.list: invalid type: " + cj::shown(*list) + ", expected a sequence");
      for (const auto& item : *list) {
        // One entry that cannot be read spoils only itself; the walk keeps its folder's rows.
        std::vector<std::pair<std::string, std::string>> thumbs;
        try {
          page.files.push_back(decode_item(item, thumbs));
          page.thumbs.insert(page.thumbs.end(), thumbs.begin(), thumbs.end());
        } catch (const cj::DecodeError&) {
          ++page.skipped;
        } catch (const BadEntry&) {
          ++page.skipped;
        }
      }
      page.entries = list->size();
    }
  } catch (const std::exception& e) {
    throw CommandError(std::string("Baidu API parse failed: ") + e.what());
  }
  if (err != 0) throw CommandError("Baidu API error " + std::to_string(err) + ": " + guid_info);
  page.has_more = page.entries >= kBaiduPageSize;
  return page;
}

namespace {

// The page of a directory from entry `start` on.
BaiduListPage list_from(const BaiduClient& client, const std::string& cookie, const std::string& dir, uint64_t start) {
  std::string url = client.host + "/api/list?dir=" + percent_encode(dir) +
                    "&order=time&desc=1&start=" + std::to_string(start) + "&limit=500&web=1";
  http::Response resp;
  try {
    resp = get(client, url, &cookie);
  } catch (const http::HttpError& e) {
    throw cloud_request_error(e, "Baidu API request failed: ", "Baidu API parse failed: ");
  }
  // A refusal by status (throttling answers 429) is a failed page, whatever its body says.
  if (!resp.ok()) throw CommandError("Baidu API request failed: HTTP " + status_with_reason(resp.status));
  return decode_baidu_list(resp.body);
}

// The first component of an entry's path below its folder's prefix ("/a/" and "/a/b.txt" give "b.txt").
std::optional<std::string> component_below(std::string_view prefix, std::string_view path) {
  if (!path.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = path.substr(prefix.size());
  return std::string(rest.substr(0, rest.find('/')));
}

}  // namespace

BaiduListPage baidu_list_dir(const BaiduClient& client, const std::string& cookie, const std::string& dir,
                             uint32_t page) {
  return list_from(client, cookie, dir, static_cast<uint64_t>(page) * kBaiduPageSize);
}

std::vector<CloudFile> baidu_walk_dir(const BaiduClient& client, const std::string& cookie, const std::string& dir,
                                      uint32_t depth, CloudListing& listing, const StoredKeys* stored) {
  std::vector<CloudFile> out;
  FolderPages pages(client.pace->limits().pages_per_folder);
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  std::unordered_set<std::string> listed;  // components of the folder's entries, for the stored rows
  uint64_t received = 0;
  for (;;) {
    BaiduListPage p = list_from(client, cookie, dir, received);
    client.pace->count_entries(p.entries);
    listing.note_skipped(p.skipped, prefix);
    for (auto& [path, url] : p.thumbs) listing.thumbs[path] = std::move(url);
    std::vector<std::string> keys;
    for (auto& f : p.files) {
      keys.push_back(f.path);
      if (stored)
        if (auto c = component_below(prefix, f.path)) listed.insert(std::move(*c));
      if (f.is_dir && cloud_walk_descends(depth)) {
        try {
          auto sub = baidu_walk_dir(client, cookie, f.path, depth + 1, listing, stored);
          out.insert(out.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
        } catch (const CommandError& e) {
          // The report names no path: folder names are the user's.
          report_error(std::string("[cloud] skip dir: ") + redact_addresses(e.what()));
          listing.note_gap(f.path + "/", e.what());
        }
      }
      out.push_back(std::move(f));
    }
    // Only an empty page says the folder has ended. A short one usually does too, and is taken at its
    // word unless that would remove a stored row: then the next offset must come back empty.
    if (p.entries == 0) break;
    if (!p.has_more && !(stored && stored->would_remove(prefix, listed))) break;
    pages.next(std::to_string(received), page_digest(keys));
    received += p.entries;
  }
  return out;
}

std::pair<uint64_t, uint64_t> baidu_get_quota(const BaiduClient& client, const std::string& cookie) {
  http::Response resp;
  try {
    resp = get(client, client.host + "/api/quota", &cookie);
  } catch (const http::HttpError& e) {
    throw cloud_request_error(e, "Baidu quota request failed: ", "read body failed: ");
  }
  if (!resp.ok()) throw CommandError("Baidu quota request failed: HTTP " + status_with_reason(resp.status));
  int64_t err = 0;
  uint64_t total = 0, used = 0;
  try {
    auto v = parse_reply(resp.body);
    const char* rec = "BaiduQuotaResponse";
    cj::expect_object(v, rec);
    err = *cj::i64(v, rec, "errno");
    total = *cj::u64(v, rec, "total");
    used = *cj::u64(v, rec, "used");
  } catch (const std::exception& e) {
    throw CommandError(std::string("Baidu quota parse failed: ") + e.what());
  }
  if (err != 0) throw CommandError("Baidu quota error " + std::to_string(err));
  return {total, used};
}

std::optional<std::string> baidu_fetch_thumb(const BaiduClient& client, const std::string& url) {
  if (!reply_address_allowed(url, client.host)) return std::nullopt;
  http::Response resp;
  try {
    resp = get(client, url, nullptr);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!resp.ok()) {
    report_error("[baidu-thumb] CDN error " + status_with_reason(resp.status));
    return std::nullopt;
  }
  if (resp.body.size() < 100) return std::nullopt;
  return std::move(resp.body);
}

}  // namespace kolvanet
