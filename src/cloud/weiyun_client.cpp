/*
 * Talks to Weiyun's JSON interface: a pasted cookie is taken apart into login values, these go
 * into the envelope of a request, and the replies are read into a CloudListing. weiyun_login_kind
 * decides which cookie values identify the user, and both the body's token and the header's ids
 * follow from it. weiyun_request is the one path for commands and turns a refusal into a
 * CommandError, so weiyun_list_all sees accepted replies and goes on to check their shape. The
 * walk first asks for the root folder's key, then reads folders page by page from a stack.
 */
#include "cloud/weiyun_client.h"

#include <limits>

#include "base/error_report.h"
#include "base/errors.h"
#include "base/file_class.h"
#include "cloud/cloud_http.h"
#include "cloud/cloud_reply.h"
#include "cloud/json_fields.h"

namespace kolvanet {

namespace {

namespace cj = cloud_json;

// The code points with Unicode's White_Space property, so trimming also takes off a no-break space
// (0xA0) or an ideographic space (0x3000).
bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `i` and its length in bytes (a broken sequence counts as one byte, no
// white space).
std::pair<uint32_t, size_t> decode_at(std::string_view s, size_t i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  // The leading bits give the length: 0xE3 >> 4 is 14, so three bytes. A continuation byte in
  // first place gives 0 and counts as broken.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  // Masks off the length bits. For E3 80 80 the mask is 0x0F, which leaves 3; two shifts by six
  // bits then give 0x3000.
  uint32_t c = len == 1 ? b : b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    unsigned char n = static_cast<unsigned char>(s[i + k]);
    if ((n >> 6) != 2) return {0xFFFD, 1};
    c = (c << 6) | (n & 0x3F);
  }
  return {c, len};
}

std::string_view trim_unicode(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto [c, len] = decode_at(s, b);
    if (!is_white_space(c)) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) >> 6) == 2 && e - start < 4) --start;
    auto [c, len] = decode_at(s, start);
    // The code point has to end exactly at e. For a space followed by a stray 0x80, the step back
    // lands on the space, whose length of 1 does not reach e, so trimming stops and both bytes
    // stay.
    if (start + len != e || !is_white_space(c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// Invalid UTF-8 is written as the replacement character; nlohmann's default handler would throw,
// and a pasted cookie can hold such bytes.
std::string dump(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

const char* command_name(uint64_t cmd) {
  if (cmd == kWeiyunUserInfoCmd) return "DiskUserInfoGet";
  if (cmd == kWeiyunDirListCmd) return "DiskDirList";
  return "Unknown";
}

const char* user_flag(WeiyunLoginKind k) {
  switch (k) {
    case WeiyunLoginKind::WxToken: return "1";
    case WeiyunLoginKind::QqOpenid:
    case WeiyunLoginKind::WxOpenid: return "2";
    case WeiyunLoginKind::PSkey: break;
  }
  return "0";
}

// An integer within the signed 64-bit range.
std::optional<int64_t> signed_integer(const nlohmann::json& v) {
  // Tested first because is_number_integer is true for unsigned values too; one above the signed
  // maximum would otherwise be converted to a wrong number.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

nlohmann::json ext_req_head(std::string_view cookie) {
  return {{"token_info", weiyun_token_info(cookie, weiyun_login_kind(cookie))},
          {"language_info", {{"language_type", 2052}}}};
}

// A time member in milliseconds: none when absent; a bad entry when it is no integer, negative or past
// the year 2100.
struct BadEntry {};
std::optional<int64_t> millis(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  auto ms = signed_integer(v);
  // The division truncates toward zero, so -5 ms becomes 0 seconds; the sign is therefore tested
  // on the milliseconds themselves.
  if (!ms || !cloud_seconds_in_bounds(*ms / 1000) || *ms < 0) throw BadEntry{};
  return ms;
}

// A file entry of a listing; none when it cannot be a catalogue row.
std::optional<CloudFile> map_file(const std::string& dir_key, const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto& id = cj::at(entry, "file_id");
  const auto& name = cj::at(entry, "filename");
  const auto& size = cj::at(entry, "file_size");
  // An absent member reads as null, so a missing name and a null one both get the placeholder,
  // while a name of another type refuses the entry. The id must not be empty because it ends the
  // path.
  if (!id.is_string() || id.get_ref<const std::string&>().empty() || !(name.is_string() || name.is_null()))
    return std::nullopt;
  CloudFile f;
  // Built from ids, not names, so files of the same name in one folder keep separate paths as long
  // as their ids differ.
  f.path = dir_key + "/" + id.get<std::string>();
  f.name = name.is_string() ? name.get<std::string>() : "未知文件";
  if (refused_name(f.path) || refused_name(f.name)) return std::nullopt;
  if (!size.is_null()) {
    auto n = signed_integer(size);
    if (!n || *n < 0 || static_cast<uint64_t>(*n) > kMaxCloudSize) return std::nullopt;
    f.size = static_cast<uint64_t>(*n);
  }
  try {
    // The modification time, else the creation time; 0 means none given.
    auto ms = millis(cj::at(entry, "file_mtime"));
    if (!ms) ms = millis(cj::at(entry, "file_ctime"));
    if (ms && *ms > 0) f.modified_at = utc_time_text(*ms / 1000);
  } catch (const BadEntry&) {
    // A bad time refuses the whole entry, so the caller counts it as skipped instead of listing it
    // without a date.
    return std::nullopt;
  }
  f.mime_type = mime_type_from_name(f.name);
  return f;
}

}  // namespace

// Walks the parts between semicolons and returns the first match. In "a=1; b=2", asked for b, the
// first part fails, pos moves to 4, and " b=2" is trimmed before the comparison. The "=" in the
// prefix keeps a longer name with the same beginning from matching. An absent name and an empty
// value both give "".
std::string cookie_value(std::string_view cookie, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  size_t pos = 0;
  // pos may equal the size after a trailing semicolon; substr accepts that and gives an empty
  // part.
  while (pos <= cookie.size()) {
    size_t semi = cookie.find(';', pos);
    std::string_view part = trim_unicode(cookie.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    if (part.substr(0, prefix.size()) == prefix) return std::string(trim_unicode(part.substr(prefix.size())));
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return "";
}

// Any wy_uf other than "1" or "2", or none, means PSkey. With "2", a non-empty weiyun_wx_openid
// decides for WxOpenid, even when a weiyun_qq_openid is present as well.
WeiyunLoginKind weiyun_login_kind(std::string_view cookie) {
  std::string v = cookie_value(cookie, "wy_uf");
  if (v == "1") return WeiyunLoginKind::WxToken;
  if (v == "2")
    return cookie_value(cookie, "weiyun_wx_openid").empty() ? WeiyunLoginKind::QqOpenid : WeiyunLoginKind::WxOpenid;
  return WeiyunLoginKind::PSkey;
}

// Refuses nothing: a value the cookie lacks goes out as an empty string, and the provider's reply
// decides.
nlohmann::json weiyun_token_info(std::string_view cookie, WeiyunLoginKind kind) {
  switch (kind) {
    case WeiyunLoginKind::WxToken:
      return {{"token_type", 1},
              {"openid", cookie_value(cookie, "openid")},
              {"open_appid", cookie_value(cookie, "wy_appid")},
              {"access_token", cookie_value(cookie, "access_token")},
              {"login_key_type", 192},
              {"login_key_value", cookie_value(cookie, "access_token")}};
    case WeiyunLoginKind::QqOpenid:
      return {{"token_type", 3}, {"login_key_type", 1540}, {"login_key_value", cookie_value(cookie, "weiyun_qq_openid")},
              {"openid", ""}};
    case WeiyunLoginKind::WxOpenid:
      return {{"token_type", 3}, {"login_key_type", 1540}, {"login_key_value", cookie_value(cookie, "weiyun_wx_openid")},
              {"openid", ""}};
    case WeiyunLoginKind::PSkey: break;
  }
  return {{"token_type", 0}, {"login_key_type", 27}, {"login_key_value", cookie_value(cookie, "p_skey")}, {"openid", ""}};
}

uint64_t weiyun_g_tk(std::string_view cookie) {
  std::string t = cookie_value(cookie, "wyctoken");
  uint64_t h = 0;
  // Unsigned overflow wraps, which does no harm: the low 31 bits depend on low bits alone, so
  // masking once at the end equals masking at each step. "ab" gives 97 * 33 + 98 = 3299.
  for (unsigned char b : t) h = h * 33 + b;
  return t.empty() ? 0 : (h & 0x7FFFFFFFu);
}

// Header and body are first dumped to text, so the outer object carries them as JSON strings, not
// as nested objects. At most one of the two openids is filled, and with PSkey both stay empty.
// `now` becomes the sequence number.
std::string weiyun_envelope(std::string_view cookie, uint64_t cmd, const nlohmann::json& body, int64_t now) {
  const WeiyunLoginKind kind = weiyun_login_kind(cookie);
  std::string wx, qq;
  if (kind == WeiyunLoginKind::WxToken) wx = cookie_value(cookie, "openid");
  if (kind == WeiyunLoginKind::WxOpenid) wx = cookie_value(cookie, "weiyun_wx_openid");
  if (kind == WeiyunLoginKind::QqOpenid) qq = cookie_value(cookie, "weiyun_qq_openid");
  nlohmann::json header = {{"seq", now},          {"cmd", cmd},       {"wx_openid", wx},    {"qq_openid", qq},
                           {"user_flag", user_flag(kind)}, {"env_id", ""}, {"type", 1},         {"appid", 30013},
                           {"version", 3},        {"major_version", 3}, {"minor_version", 3}, {"fix_version", 3}};
  return dump(nlohmann::json{{"req_header", dump(header)}, {"req_body", dump(body)}});
}

// Checks from the outside in: transport, redirect, HTTP status, JSON, `ret`, then the reply
// header's code. A caller gets a reply that passed them all; whether the expected body is in it
// remains for the caller to check.
nlohmann::json weiyun_request(const WeiyunClient& client, const std::string& cookie, const std::string& service,
                              uint64_t cmd, const nlohmann::json& body) {
  auto r = cloud_request("POST", client.host + "/webapp/json/" + service + "/" + command_name(cmd) +
                                     "?g_tk=" + std::to_string(weiyun_g_tk(cookie)) + "&cmd=" + std::to_string(cmd));
  // A redirect is read as an expired cookie below; if it were followed, that status would be lost.
  r.follow_redirects = false;
  r.headers = {{"Cookie", cookie},
               {"User-Agent", kBrowserUserAgent},
               {"Content-Type", "application/json"},
               {"Referer", client.origin + "/"},
               {"Origin", client.origin}};
  r.body = weiyun_envelope(cookie, cmd, body, client.now());
  http::Response resp;
  try {
    resp = client.pace->perform(*client.http, r);
  } catch (const http::HttpError& e) {
    // The request can fail after the status line arrived, and a 3xx is conclusive without its
    // body. It must be tested before the error is turned into a network message.
    if (head_arrived(e) && e.status >= 300 && e.status < 400) throw CommandError("Cookie 已过期");
    throw cloud_request_error(e, "网络请求失败: ", "读取响应失败: ");
  }
  if (resp.status >= 300 && resp.status < 400) throw CommandError("Cookie 已过期");
  if (!resp.ok()) {
    report_error("[weiyun] HTTP " + std::to_string(resp.status));
    throw CommandError("HTTP " + std::to_string(resp.status));
  }
  nlohmann::json reply;
  try {
    reply = parse_reply(resp.body);
  } catch (const std::exception& e) {
    throw CommandError(std::string("JSON parse: ") + e.what());
  }
  const auto& ret = cj::at(reply, "ret");
  auto ret_value = signed_integer(ret);
  // Success needs an integer 0. An absent `ret` reads as null and is refused like a nonzero one,
  // and so is the string "0".
  if (!ret_value || *ret_value != 0)
    throw CommandError("API ret=" + (ret_value ? std::to_string(*ret_value) : ret.is_structured() ? shown_value(ret) : safe_text(ret.dump())) +
                       " msg=" + safe_text(cj::loose_text(reply, "msg").value_or("")));
  // A refusal can also sit in the reply's header (data.rsp_header.retcode) under a ret of 0.
  if (auto code = reply_error_code(reply); !code.empty())
    throw CommandError("API " + code + " msg=" + safe_text(cj::loose_text(cj::at(cj::at(reply, "data"), "rsp_header"), "retmsg").value_or("")));
  return reply;
}

void weiyun_check_cookie(const WeiyunClient& client, const std::string& cookie) {
  auto r = cloud_request("GET", client.host + "/disk");
  r.follow_redirects = false;
  r.headers = {{"Cookie", cookie}, {"User-Agent", kBrowserUserAgent}};
  long status = 0;
  try {
    // Goes to the HTTP client directly, so client.pace has no part in this single request.
    status = client.http->perform(r).status;
  } catch (const http::HttpError& e) {
    if (!head_arrived(e)) throw cloud_request_error(e, "网络请求失败: ");
    status = e.status;  // the head arrived; the body is not needed
  }
  if (status >= 300 && status < 400) throw CommandError("Cookie 已过期，请重新获取");
  if (status < 200 || status >= 300) throw CommandError("验证失败，HTTP " + std::to_string(status));
}

// The shared extension table's narrow rows (base/file_class.h), then what Weiyun classes beyond them.
std::string mime_type_from_name(std::string_view name) {
  // Searched after the shared table, which wins for an extension found in both. Entries must be
  // lower case, since they are compared with the lowered extension.
  static const std::pair<const char*, std::vector<std::string_view>> weiyun_own[] = {
      {"image", {"svg", "ico", "tif", "tiff", "raw", "cr2", "nef"}},
      {"video", {"m4v", "3gp"}},
      {"audio", {"m4a"}},
      {"document", {"rtf", "odt"}},
      {"application", {"zip", "rar", "7z", "tar", "gz", "bz2", "exe", "msi", "apk", "iso", "dmg"}},
  };
  size_t dot = name.rfind('.');
  // Without a dot the whole name serves as extension, so a file called "ZIP" is classed like
  // "a.zip". With several dots the last one counts: "b.tar.GZ" gives "gz". A name ending in a dot
  // gives an empty extension.
  std::string ext = lower_ascii(dot == std::string_view::npos ? name : name.substr(dot + 1));
  if (ext.empty()) return "application/octet-stream";
  if (FileClass c = narrow_extension_class(ext); c != FileClass::Other) return std::string(wire_name(c)) + "/" + ext;
  for (const auto& [top, exts] : weiyun_own)
    for (auto e : exts)
      if (ext == e) return std::string(top) + "/" + ext;
  return "application/octet-stream";
}

// Appends to `listing` while it walks, so an exception leaves it partly filled; index_weiyun_files
// lets the exception pass and writes no rows from it.
void weiyun_list_all(const WeiyunClient& client, const std::string& cookie, CloudListing& listing) {
  nlohmann::json info_body = {
      {"ReqMsg_body",
       {{"ext_req_head", ext_req_head(cookie)},
        {".weiyun.DiskUserInfoGetMsgReq_body",
         {{"is_get_upload_flow_flag", false},
          {"is_get_high_speed_flow_info", false},
          {"is_get_weiyun_flag", false},
          {"is_get_space_clean_info", false},
          {"is_get_user_reward_info", false}}}}}};
  auto info = weiyun_request(client, cookie, "weiyunQdiskClient", kWeiyunUserInfoCmd, info_body);
  auto root = cj::loose_text(
      cj::at(cj::at(cj::at(cj::at(info, "data"), "rsp_body"), "RspMsg_body"), ".weiyun.DiskUserInfoGetMsgRsp_body"),
      "main_dir_key");
  if (!root || root->empty() || refused_name(*root)) throw CommandError("无法获取微云根目录，Cookie 可能已过期");

  // Folders still to be read, with their depth below the root. The last one pushed is read next,
  // and nesting costs no call stack.
  std::vector<std::pair<std::string, uint32_t>> stack{{*root, 0}};
  while (!stack.empty()) {
    // A copy, not a reference: pop_back and the later emplace_back would leave a reference
    // dangling while the folder's pages are still being read.
    auto [key, depth] = stack.back();
    stack.pop_back();
    FolderPages pages(client.pace->limits().pages_per_folder);
    for (uint64_t start = 0;;) {
      nlohmann::json body = {{"ReqMsg_body",
                              {{"ext_req_head", ext_req_head(cookie)},
                               {".weiyun.DiskDirListMsgReq_body",
                                {{"dir_key", key},
                                 {"start", start},
                                 {"count", 500},
                                 {"sort_field", 2},
                                 {"reverse_order", false},
                                 {"get_type", 0},
                                 {"get_abstract_url", false},
                                 {"get_dir_detail_info", false}}}}}};
      auto reply = weiyun_request(client, cookie, "weiyunQdisk", kWeiyunDirListCmd, body);
      const auto& page =
          cj::at(cj::at(cj::at(cj::at(reply, "data"), "rsp_body"), "RspMsg_body"), ".weiyun.DiskDirListMsgRsp_body");
      // A reply without the listing's body is no empty folder, and only the provider's own word ends
      // a folder: a JSON form of protobuf leaves a false flag out, so a missing one is not "finished".
      if (!page.is_object()) throw CommandError("API reply without a folder listing");
      const auto& finish = cj::at(page, "finish_flag");
      if (!finish.is_boolean())
        throw CommandError("API reply without a finish_flag (" + shown_value(finish) + ")，无法确认文件夹已读完");
      const auto& dirs = cj::at(page, "dir_list");
      const auto& files = cj::at(page, "file_list");
      std::vector<std::string> subfolders, keys;
      // `received` counts the entries as the provider sent them, unusable ones included, because
      // the next page's start is derived from it.
      uint64_t received = 0, bad_files = 0, bad_dirs = 0;
      // An absent or null list is taken as empty, for files below as well. A list of another kind
      // throws, since reading it as empty would lose entries unnoticed.
      if (dirs.is_array()) {
        received += dirs.size();
        for (const auto& d : dirs) {
          auto k = cj::loose_text(d, "dir_key");
          if (!k || k->empty() || refused_name(*k)) {
            ++bad_dirs;
            continue;
          }
          keys.push_back(*k);
          subfolders.push_back(*k);
        }
      } else if (!dirs.is_null()) {
        throw CommandError("API reply with a dir_list of the wrong kind (" + shown_value(dirs) + ")");
      }
      if (files.is_array()) {
        received += files.size();
        for (const auto& f : files) {
          if (auto file = map_file(key, f)) {
            // The path is copied before the entry is moved into the listing on the next line.
            keys.push_back(file->path);
            listing.entries.push_back(std::move(*file));
          } else {
            ++bad_files;
          }
        }
      } else if (!files.is_null()) {
        throw CommandError("API reply with a file_list of the wrong kind (" + shown_value(files) + ")");
      }
      // A file left out keeps its folder's rows ("<key>/…"); a folder that cannot be followed keeps
      // every row, since what lies below it is known only by keys of its own.
      listing.note_skipped(bad_files, key + "/");
      listing.note_skipped(bad_dirs, std::nullopt);
      client.pace->count_entries(received);
      // Subfolders are queued page by page, before their parent is finished; they are read once
      // the parent's last page is done.
      if (cloud_walk_descends(depth))
        for (auto& k : subfolders) stack.emplace_back(std::move(k), depth + 1);
      // Tested after the page's entries are taken over, so those of the last page are kept.
      if (finish.get<bool>()) break;
      pages.next(std::to_string(start), page_digest(keys));
      // Moves by the raw count: a page of 500 entries with 3 unusable ones goes from 0 to 500.
      // Counting just the usable ones would ask from 497 and receive three entries again.
      start += received;
    }
  }
}

}  // namespace kolvanet
