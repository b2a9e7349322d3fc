// Weiyun: cookies, login kinds, g_tk, golden request envelopes for the four login kinds, reply
// handling, and index runs against the loopback fake (paging, the depth bound, redirects, refusals
// and an empty account changing nothing).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud/cloud_http.h"
#include "cloud/weiyun.h"
#include "cloud/weiyun_client.h"
#include "cloud_fixture.h"
#include "fake_cloud.h"
#include "loopback_server.h"

namespace kolvanet {
namespace {

using test::CloudHarness;
using test::FakeTree;
using test::FakeWeiyun;
using test::ReportCapture;

// Pins cookie lookup, the choice of login kind and the g_tk hash as pure functions, without a
// server. The request tests further down rely on the same three results.
TEST(WeiyunCookie, ValuesKindsAndGtk) {
  struct Value {
    const char* cookie;
    const char* name;
    // Names match whole, so "openid" is not found inside "weiyun_qq_openid". The first match wins
    // even when its value is empty, and an absent name also gives an empty string, so a caller
    // cannot tell the two apart.
    const char* value;
  } values[] = {
      {"a=1; b=2", "b", "2"},
      {"  b = 2 ; b=3", "b", "3"},  // blanks around "=" match no name
      {"b=first; b=second", "b", "first"},
      {"\u3000b=\u3000spaced\u3000;c=1", "b", "spaced"},  // Unicode white space is trimmed
      {"weiyun_qq_openid=Q", "openid", ""},
      {"b=; b=later", "b", ""},
      {"", "b", ""},
  };
  for (const auto& v : values) EXPECT_EQ(cookie_value(v.cookie, v.name), v.value) << v.cookie;

  struct Kind {
    const char* cookie;
    // wy_uf is compared as a whole value: "12" is neither 1 nor 2 and falls back to PSkey, as do
    // an empty, unknown or absent value. For 2, a non-empty weiyun_wx_openid selects WxOpenid; an
    // empty or absent one selects QqOpenid.
    WeiyunLoginKind kind;
  } kinds[] = {
      {"p_skey=x", WeiyunLoginKind::PSkey},
      {"wy_uf=1", WeiyunLoginKind::WxToken},
      {"wy_uf=2; weiyun_wx_openid=W", WeiyunLoginKind::WxOpenid},
      {"wy_uf=2; weiyun_wx_openid=", WeiyunLoginKind::QqOpenid},
      {"wy_uf=2", WeiyunLoginKind::QqOpenid},
      {"wy_uf=12", WeiyunLoginKind::PSkey},
      {"wy_uf=", WeiyunLoginKind::PSkey},
      {"wy_uf=3", WeiyunLoginKind::PSkey},
  };
  for (const auto& k : kinds) EXPECT_EQ(weiyun_login_kind(k.cookie), k.kind) << k.cookie;

  // Without a wyctoken the hash stays at its start value 0; p_skey does not feed it.
  EXPECT_EQ(weiyun_g_tk("p_skey=x"), 0u);
  EXPECT_EQ(weiyun_g_tk("wyctoken=abc"), 108966u);  // ((97 × 33) + 98) × 33 + 99
  // A long token wraps in 64 bits and keeps its low 31 bits.
  uint64_t h = 0;
  // Unsigned overflow is defined as wrapping, and the low 31 bits of each step depend only on the
  // low 31 bits of the step before, so the wrap does not disturb the masked result.
  for (char c : std::string(40, 'z')) h = h * 33 + static_cast<unsigned char>(c);
  EXPECT_EQ(weiyun_g_tk("wyctoken=" + std::string(40, 'z')), h & 0x7FFFFFFF);
}

// The extension is what follows the last dot, in lower case, and goes into the MIME text as it
// stands: "a.JPG" gives image/jpg, not image/jpeg. An empty or unknown extension gives
// application/octet-stream.
TEST(WeiyunNames, MimeTypesAndClasses) {
  struct Case {
    const char* name;
    const char* mime;
    const char* type;
  } cases[] = {
      {"a.JPG", "image/jpg", "image"},
      {"x.tar.gz", "application/gz", "software"},
      {"readme", "application/octet-stream", "software"},
      {"zip", "application/zip", "software"},  // no dot: the whole name is the extension
      {"a.", "application/octet-stream", "software"},
      {"clip.M4V", "video/m4v", "video"},
      {"n.md", "document/md", "document"},
      {"s.flac", "audio/flac", "audio"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mime_type_from_name(c.name), c.mime) << c.name;
    // The class is derived from the MIME text and not from the name, so this chains both
    // functions; application types, the octet-stream fallback included, come out as software.
    EXPECT_EQ(weiyun_file_type(mime_type_from_name(c.name)), c.type) << c.name;
  }
  EXPECT_EQ(weiyun_file_type("inode/directory"), "other");
}

// The envelope of a request: both parts are JSON texts inside the JSON object.
std::string envelope(const std::string& body, const std::string& header) {
  // Escapes quotes only, which is enough while the texts passed in hold no backslashes or control
  // characters. A test value containing one would need more escaping here.
  auto esc = [](std::string s) {
    std::string out;
    for (char c : s) out += c == '"' ? std::string("\\\"") : std::string(1, c);
    return out;
  };
  return R"({"req_body":")" + esc(body) + R"(","req_header":")" + esc(header) + R"("})";
}

// Requests are compared byte for byte, so the members must stay in this sorted order and without
// blanks. TOKEN is a bare placeholder, not valid JSON until with_token() fills it.
const char* kInfoBody =
    R"({"ReqMsg_body":{".weiyun.DiskUserInfoGetMsgReq_body":{"is_get_high_speed_flow_info":false,"is_get_space_clean_info":false,"is_get_upload_flow_flag":false,"is_get_user_reward_info":false,"is_get_weiyun_flag":false},"ext_req_head":{"language_info":{"language_type":2052},"token_info":TOKEN}}})";

std::string with_token(const std::string& token) {
  std::string b = kInfoBody;
  // The search is case-sensitive, so it passes over "token_info" and hits the placeholder. 5 is
  // the length of TOKEN; if the placeholder were gone, replace() would throw std::out_of_range.
  return b.replace(b.find("TOKEN"), 5, token);
}

// cmd is spliced in as a bare number, the other arguments as quoted strings. They are taken in the
// order the members appear in the text, so the two openids sit on either side of the flag and are
// easy to swap.
std::string header(const char* cmd, const char* qq, const char* flag, const char* wx) {
  return std::string(R"({"appid":30013,"cmd":)") + cmd + R"(,"env_id":"","fix_version":3,"major_version":3,"minor_version":3,"qq_openid":")" +
         qq + R"(","seq":1700000000,"type":1,"user_flag":")" + flag + R"(","version":3,"wx_openid":")" + wx + R"("})";
}

TEST(WeiyunRequest, GoldenEnvelopesForTheFourLoginKinds) {
  struct Case {
    const char* cookie;
    // An owned string, because three of the four texts are built at run time by envelope(); a
    // pointer into such a temporary would dangle. The first text is written out in full, which
    // also checks the escaping independently of that helper.
    std::string expected;
  } cases[] = {
      {"uin=o100; p_skey=PSK-1; wyctoken=abc",
       R"({"req_body":"{\"ReqMsg_body\":{\".weiyun.DiskUserInfoGetMsgReq_body\":{\"is_get_high_speed_flow_info\":false,\"is_get_space_clean_info\":false,\"is_get_upload_flow_flag\":false,\"is_get_user_reward_info\":false,\"is_get_weiyun_flag\":false},\"ext_req_head\":{\"language_info\":{\"language_type\":2052},\"token_info\":{\"login_key_type\":27,\"login_key_value\":\"PSK-1\",\"openid\":\"\",\"token_type\":0}}}}","req_header":"{\"appid\":30013,\"cmd\":2201,\"env_id\":\"\",\"fix_version\":3,\"major_version\":3,\"minor_version\":3,\"qq_openid\":\"\",\"seq\":1700000000,\"type\":1,\"user_flag\":\"0\",\"version\":3,\"wx_openid\":\"\"}"})"},
      {"wy_uf=1; openid=OPEN-ID; wy_appid=wx-app; access_token=AT-9; wyctoken=abc",
       envelope(with_token(R"({"access_token":"AT-9","login_key_type":192,"login_key_value":"AT-9","open_appid":"wx-app","openid":"OPEN-ID","token_type":1})"),
                header("2201", "", "1", "OPEN-ID"))},
      {"wy_uf=2; weiyun_qq_openid=QQ-7; weiyun_wx_openid=; wyctoken=abc",
       envelope(with_token(R"({"login_key_type":1540,"login_key_value":"QQ-7","openid":"","token_type":3})"),
                header("2201", "QQ-7", "2", ""))},
      {"wy_uf=2; weiyun_wx_openid=WX-5; wyctoken=abc",
       envelope(with_token(R"({"login_key_type":1540,"login_key_value":"WX-5","openid":"","token_type":3})"),
                header("2201", "", "2", "WX-5"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookie);
    FakeWeiyun fake(FakeTree(), c.cookie);
    // The fixed clock supplies the seq of 1700000000 that header() expects; with the real time the
    // bodies could not be compared as text.
    WeiyunClient client{http::make_curl_client(), fake.base(), "https://www.weiyun.example", [] { return int64_t{1700000000}; }};
    CloudListing listing;
    weiyun_list_all(client, c.cookie, listing);
    EXPECT_TRUE(listing.entries.empty());
    auto seen = fake.seen();
    // An empty account takes exactly two requests: the user info, then one listing of the root.
    // The assertion stops the test before the indexing below could run past the end.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/webapp/json/weiyunQdiskClient/DiskUserInfoGet");
    // 108966 is the hash of "abc", the wyctoken in each of the four cookies, as worked out in the
    // cookie test.
    EXPECT_EQ(seen[0].query, "cmd=2201&g_tk=108966");
    EXPECT_EQ(seen[0].body, c.expected);
    EXPECT_EQ(seen[0].cookie, c.cookie);
    // The Referer carries a trailing slash and the Origin does not, though both come from the one
    // origin string given to the client.
    EXPECT_EQ(seen[0].referer, "https://www.weiyun.example/");
    EXPECT_EQ(seen[0].origin, "https://www.weiyun.example");
    EXPECT_EQ(seen[1].path, "/webapp/json/weiyunQdisk/DiskDirList");
    EXPECT_EQ(seen[1].query, "cmd=2208&g_tk=108966");
  }
  // The folder listing of the first kind, byte for byte.
  FakeWeiyun fake(FakeTree(), "p_skey=PSK-1");
  WeiyunClient client{http::make_curl_client(), fake.base(), "https://w", [] { return int64_t{1700000000}; }};
  CloudListing listing;
  weiyun_list_all(client, "p_skey=PSK-1", listing);
  // at(1) is the listing request after the user info, and throws if it was not sent. count asks
  // for 500 entries and start 0 marks the first page.
  EXPECT_EQ(fake.seen().at(1).body,
            envelope(R"({"ReqMsg_body":{".weiyun.DiskDirListMsgReq_body":{"count":500,"dir_key":"root","get_abstract_url":false,"get_dir_detail_info":false,"get_type":0,"reverse_order":false,"sort_field":2,"start":0},"ext_req_head":{"language_info":{"language_type":2052},"token_info":{"login_key_type":27,"login_key_value":"PSK-1","openid":"","token_type":0}}}})",
                     header("2208", "", "0", "")));
}

TEST(WeiyunRequest, RepliesAndOddEntries) {
  test::LoopbackServer server;
  // The handler reads these and the status by reference at each request, so a new assignment
  // changes the next answer. Assign them only between calls of list(), since the server answers on
  // another thread.
  std::string info, pages;
  int status = 200;
  server.server().Post(R"(/webapp/json/.*)", [&](const httplib::Request& q, httplib::Response& r) {
    r.status = status;
    // One handler serves both calls: the user info request gets info, anything else gets pages.
    r.set_content(q.path.find("DiskUserInfoGet") != std::string::npos ? info : pages, "application/json");
  });
  WeiyunClient client{http::make_curl_client(), server.base(), "https://w"};
  // Each call starts from a fresh listing, so entries, gaps and the skipped count do not add up
  // across cases.
  auto list = [&] {
    CloudListing listing;
    weiyun_list_all(client, "p_skey=k", listing);
    return listing;
  };
  auto fails_with = [&](const std::string& text) {
    try {
      list();
      ADD_FAILURE() << "no failure, expected " << text;
    } catch (const CommandError& e) {
      // Compares only the start of the message, which leaves room for parser detail after "JSON
      // parse: ". A message shorter than the text is taken whole by substr and simply compares
      // unequal.
      EXPECT_EQ(std::string(e.what()).substr(0, text.size()), text);
    }
  };
  // ret must be the number 0. An absent ret is shown as null, and a string "0" fails too, quoted
  // in the message; an absent msg becomes empty text.
  info = R"({"msg":"x"})";
  fails_with("API ret=null msg=x");
  info = R"({"ret":"0"})";
  fails_with("API ret=\"0\" msg=");
  info = "not json";
  fails_with("JSON parse: ");
  // A reply that succeeds but has an empty root key is treated as an expired cookie, because no
  // walk can start without that key.
  info = R"({"ret":0,"data":{"rsp_body":{"RspMsg_body":{".weiyun.DiskUserInfoGetMsgRsp_body":{"main_dir_key":""}}}}})";
  fails_with("无法获取微云根目录，Cookie 可能已过期");
  {
    ReportCapture reports;
    // info still holds the reply with the empty key, so getting "HTTP 503" shows that the status
    // is checked before the body is read.
    status = 503;
    fails_with("HTTP 503");
    EXPECT_EQ(reports.reports(), std::vector<std::string>{"[weiyun] HTTP 503"});
    // Without this reset the cases below would all stop at the HTTP status and not reach the
    // parsing they test.
    status = 200;
  }

  // A page ends its folder only with finish_flag true: left out (as a JSON form of protobuf leaves a
  // false one out) or of another kind, the folder fails.
  info = R"({"ret":0,"data":{"rsp_body":{"RspMsg_body":{".weiyun.DiskUserInfoGetMsgRsp_body":{"main_dir_key":"K"}}}}})";
  // Ends inside the open DiskDirListMsgRsp_body object; each case adds its members and the five
  // closing braces.
  const std::string head = R"({"ret":0,"data":{"rsp_body":{"RspMsg_body":{".weiyun.DiskDirListMsgRsp_body":{)";
  // Each non-empty variant carries its own trailing comma, so the empty one still leaves valid
  // JSON. Neither "true" as a string nor the number 1 counts as true.
  for (const char* flag : {"", R"("finish_flag":"true",)", R"("finish_flag":1,)", R"("finish_flag":null,)"}) {
    pages = head + flag + R"("file_list":[]}}}}})";
    fails_with("API reply without a finish_flag");
  }
  // A file_list that is not an array fails the whole folder, even with finish_flag true, whereas a
  // single bad entry inside an array is only skipped.
  pages = head + R"("finish_flag":true,"file_list":{}}}}}})";
  fails_with("API reply with a file_list of the wrong kind");

  // Odd entries: defaults where a member is absent; left out, and counted, where one cannot be read.
  pages = head + R"("finish_flag":true,"file_list":[
      {"file_id":"1","filename":"a.jpg","file_size":5,"file_mtime":0,"file_ctime":1700000000123},
      {"file_id":"2","file_ctime":86399999},
      {"file_id":"3","filename":"b.txt"},
      {"file_id":"4","filename":"c","file_size":-5},
      {"file_id":"5","filename":"d","file_size":1.5},
      {"file_id":"6","filename":"e","file_size":9007199254740993},
      {"file_id":"7","filename":"f","file_mtime":"x"},
      {"file_id":"8","filename":"g","file_mtime":4133980800000},
      {"file_id":"9","filename":"h","file_mtime":-1000},
      {"filename":"no id"},
      {"file_id":"","filename":"empty id"},
      {"file_id":"10","filename":7},
      {"file_id":"11","filename":"i\u202egpj.exe"},
      "not an entry"],
      "dir_list":[{"dir_key":""},{"dir_name":"no key"}]}}}}})";
  // Files 1 to 3 survive. A file_mtime of 0 gives an empty date without trying file_ctime; only an
  // absent one falls back to it, so 86399999 ms becomes 23:59:59 on the first day of 1970, in UTC.
  // Rejected values include negative or fractional sizes, 2^53 + 1, a date in 2101 and a name with
  // a text direction override.
  auto listing = list();
  EXPECT_EQ(
      nlohmann::ordered_json(nlohmann::ordered_json::parse(to_json(listing.entries))).dump(),
      R"([{"path":"K/1","name":"a.jpg","size":5,"is_dir":false,"modified_at":"","mime_type":"image/jpg"},)"
      R"({"path":"K/2","name":"未知文件","size":0,"is_dir":false,"modified_at":"1970-01-01 23:59:59","mime_type":"application/octet-stream"},)"
      R"({"path":"K/3","name":"b.txt","size":0,"is_dir":false,"modified_at":"","mime_type":"document/txt"}])");
  // 11 of the 14 file entries, plus both folder entries.
  EXPECT_EQ(listing.skipped_entries, 13u);
  // The files left out keep the folder's rows; the folders that cannot be followed keep every row.
  EXPECT_EQ(listing.gaps, std::vector<std::string>{"K/"});
  EXPECT_TRUE(listing.incomplete);
}

// Joins the command harness with a fake account. The base is built first, so its settings can be
// written in the constructor body to point the index command at the fake's address.
struct WeiyunRun : CloudHarness {
  explicit WeiyunRun(FakeTree tree) : fake(std::move(tree), kCookie) {
    setting(kWeiyunHostKey, fake.base());
    setting(kWeiyunOriginKey, "https://www.weiyun.example");
  }
  // On success the reply's json is the count of changed files, on failure an error text as a JSON
  // string. Building the arguments through dump() escapes the cookie properly.
  test::Reply index(const std::string& cookie = kCookie) {
    return run_index("index_weiyun_files", nlohmann::json({{"cookie", cookie}}).dump());
  }
  std::string count() { return sqlite("SELECT COUNT(*) FROM files WHERE source = '腾讯微云'"); }
  // The p_skey text is distinctive because a test below searches the database for it in plain
  // form.
  static constexpr const char* kCookie = "uin=o42; p_skey=weiyun-secret-key; wyctoken=t0k";
  FakeWeiyun fake;
};

TEST(WeiyunIndex, PagingDepthRerunAndSealedCookie) {
  FakeTree t;
  // 1100 files at 100 a page need eleven requests, the last starting at 1000; its finish_flag ends
  // the folder, so none starts at 1100.
  for (int i = 0; i < 1100; ++i) t.add_file("/big/" + std::to_string(i) + ".jpg");
  t.add_file("/d1/d2/d3/d4/d5/in5.pdf");
  t.add_file("/d1/d2/d3/d4/d5/d6/in6.pdf");
  t.add_file("/root.zip");
  WeiyunRun h(std::move(t));
  auto r = h.index();
  ASSERT_TRUE(r.ok) << r.json;
  // 1100 images, in5.pdf and root.zip. in6.pdf is left out because its folder lies six levels
  // below the root.
  EXPECT_EQ(r.json, "1102");
  // Asked 500 a page, answered 100: each page asked from the entries received so far.
  EXPECT_EQ(h.fake.starts(h.fake.key_of("/big")),
            (std::vector<uint64_t>{0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}));
  // The fifth level is still listed, but the folder found in it is not requested at all.
  EXPECT_EQ(h.fake.starts(h.fake.key_of("/d1/d2/d3/d4/d5")), std::vector<uint64_t>{0});
  EXPECT_TRUE(h.fake.starts(h.fake.key_of("/d1/d2/d3/d4/d5/d6")).empty());
  EXPECT_EQ(h.events_named("cloud-index:progress").front(), R"({"current":0,"total":0,"phase":"正在遍历微云目录..."})");
  // The date is 1700000000 seconds as UTC text, and the class comes from application/zip.
  EXPECT_EQ(h.sqlite("SELECT file_type || '|' || modified_at FROM files WHERE file_name = 'root.zip'"),
            "software|2023-11-14 22:13:20");
  // The cookie is stored sealed: the value begins with a marker, no row holds the key in plain
  // text, and get_weiyun_cookie still returns the original string.
  EXPECT_EQ(h.sqlite("SELECT substr(value,1,7) FROM key_value WHERE key = 'weiyun_cookie'"), "kvsec1:");
  EXPECT_EQ(h.sqlite("SELECT COUNT(*) FROM key_value WHERE instr(value, 'weiyun-secret-key') > 0"), "0");
  EXPECT_EQ(h.call("get_weiyun_cookie").json, nlohmann::json(WeiyunRun::kCookie).dump());

  h.sink->clear();
  // Unchanged files are not counted, so a second run reports 0. It still emits the writing phase,
  // and stopping at the depth bound counts neither as a failed folder nor as an incomplete run.
  EXPECT_EQ(h.index().json, "0");
  EXPECT_EQ(
      h.sink->lines(),
      (std::vector<std::string>{
          R"(cloud-index:progress {"current":0,"total":0,"phase":"正在遍历微云目录..."})",
          R"(cloud-index:progress {"current":0,"total":0,"phase":"正在写入变更..."})",
          R"(cloud-index:done {"current":0,"total":0,"phase":"索引完成","source":"腾讯微云","complete":true,"failed_folders":0,"skipped_entries":0,"error":null})"}));
  EXPECT_EQ(h.call("verify_weiyun_cookie", nlohmann::json({{"cookie", WeiyunRun::kCookie}}).dump()).json, "null");
}

TEST(WeiyunIndex, RefusalsAndAnEmptyAccountChangeNothing) {
  FakeTree t;
  t.add_file("/a/1.jpg");
  t.add_file("/b/2.jpg");
  WeiyunRun h(t);
  ASSERT_EQ(h.index().json, "2");
  // Joins the sealed cookie and the time of the last scan into one string, so the comparison at
  // the end detects a change to either by the failed runs.
  const std::string cookie_row = h.sqlite("SELECT value || '|' || (SELECT value FROM key_value WHERE key = 'last_scan_腾讯微云') FROM key_value WHERE key = 'weiyun_cookie'");

  h.fake.refuse_folder(h.fake.key_of("/a"));  // the walk fails in its last folder (a stack: /b comes first)
  // One refused folder fails the whole run with the service's message, although /b had already
  // been read.
  EXPECT_EQ(h.index().json, R"("API ret=1000 msg=refused")");
  h.fake.expire(true);
  h.sink->clear();
  // Indexing and verifying word the same expiry differently, so both texts are pinned.
  EXPECT_EQ(h.index().json, R"("Cookie 已过期")");
  EXPECT_EQ(h.sink->lines().size(), 2u);  // the first progress event and the failed run's end
  EXPECT_EQ(h.call("verify_weiyun_cookie", nlohmann::json({{"cookie", WeiyunRun::kCookie}}).dump()).json,
            R"("Cookie 已过期，请重新获取")");
  h.fake.expire(false);
  h.fake.answer_status(500);
  EXPECT_EQ(h.index().json, R"("HTTP 500")");
  h.fake.answer_status(200);

  // Every file removed from the account: refused, the catalogue keeps its rows.
  h.fake.edit([](FakeTree& tree) {
    tree.remove("/a");
    tree.remove("/b");
  });
  // An empty listing would otherwise look as if every file had been deleted, and the rows of this
  // source would be removed.
  EXPECT_EQ(h.index().json, R"("未找到任何文件，请检查微云是否有数据")");
  EXPECT_EQ(h.count(), "2");
  EXPECT_EQ(h.sqlite("SELECT value || '|' || (SELECT value FROM key_value WHERE key = 'last_scan_腾讯微云') FROM key_value WHERE key = 'weiyun_cookie'"),
            cookie_row);
}

}  // namespace
}  // namespace kolvanet
