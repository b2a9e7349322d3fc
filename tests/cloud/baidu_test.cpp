// Baidu Pan: reply decoding, names to types, and index runs against the loopback fake: progress,
// sealed cookie, thumbnails, reruns, failures that must delete nothing, paging of large folders and a
// TLS peer with an unknown authority.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/background.h"
#include "cloud/baidu_client.h"
#include "cloud/baidu_pan.h"
#include "cloud/cloud_http.h"
#include "cloud_fixture.h"
#include "fake_cloud.h"
#include "platform/base64.h"
#include "thumbnail/thumbnail_cache.h"

namespace kolvanet {
namespace {

using namespace std::chrono_literals;
using test::CloudHarness;
using test::FakeBaidu;
using test::FakeFault;
using test::FakeTree;
using test::ReportCapture;

const std::string kCookie = "BDUSS=secret-session-7f3a; STOKEN=abc";

// A Baidu path's catalogue path, and as an SQL text.
std::string key(const std::string& path) { return cloud_catalogue_path(kBaiduKeyMark, path); }
std::string sql_key(const std::string& path) { return "'" + key(path) + "'"; }

std::string item(const std::string& extra_or_replace) {
  // A complete entry; the case text replaces or removes members.
  nlohmann::json v = {{"server_filename", "a.jpg"}, {"path", "/a.jpg"}, {"size", 10}, {"isdir", 0},
                      {"server_mtime", 0},          {"category", 3},    {"fs_id", 7}};
  auto patch = nlohmann::json::parse(extra_or_replace);
  for (auto& [k, val] : patch.items()) {
    if (val.is_string() && val == "<drop>") v.erase(k);
    else v[k] = val;
  }
  return v.dump();
}

TEST(BaiduDecode, Table) {
  // A reply's text with bytes JSON cannot write put in.
  auto raw = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  struct Case {
    std::string body;
    std::string error_prefix;  // empty: decodes
    size_t files = 0, thumbs = 0, skipped = 0;
  } cases[] = {
      // One entry that cannot be a row is left out and counted; the rest of the page stands.
      {R"({"errno":0,"list":[)" + item(R"({"fs_id":"<drop>"})") + "]}", "", 0, 0, 1},
      {R"({"errno":0,"list":[)" + item(R"({"size":-1})") + "]}", "", 0, 0, 1},
      {R"({"errno":0,"list":[)" + item("{}") + "," + item(R"({"size":1.5})") + "]}", "", 1, 0, 1},
      {R"({"errno":0,"list":[{"server_filename":"a","path":"/a","size":1e3,"isdir":0,"server_mtime":0,"category":1,"fs_id":1}]})",
       "", 0, 0, 1},
      {R"({"errno":0,"list":[)" + item(R"({"isdir":1.0})") + "]}", "", 0, 0, 1},
      {R"({"errno":0,"list":[)" + item(R"({"size":9007199254740992})") + "," + item(R"({"size":9007199254740993})") +
           "," + item(R"({"size":9223372036854775807})") + "]}",
       "", 1, 0, 2},  // up to 2^53 bytes
      {R"({"errno":0,"list":[)" + item(R"({"server_mtime":4133980799})") + "," +
           item(R"({"server_mtime":4133980800})") + "," + item(R"({"server_mtime":-1})") + "]}",
       "", 1, 0, 2},  // the years 1970 to 2100
      {R"({"errno":0,"list":[)" + item(R"({"server_filename":"a\u0085b"})") + "," +
           item(R"({"path":"/x\u202etxt.exe"})") + "," + item(R"({"path":""})") + "," + item("{}") + "]}",
       "", 1, 0, 3},
      {R"({"errno":0,"list":[)" + raw(item(R"({"server_filename":"@"})"), "@", "x\xff") + "," + item("{}") + "]}", "",
       1, 0, 1},  // a name that is not UTF-8
      {R"({"errno":0,"list":[)" + raw(item(R"({"server_filename":"@"})"), "@", "\\udc00") + "]}", "", 0, 0,
       1},  // an unpaired surrogate
      {R"({"errno":-6})", "Baidu API error -6: "},
      {R"({"errno":31034,"guid_info":"busy"})", "Baidu API error 31034: busy"},
      {"<html>throttled</html>", "Baidu API parse failed: "},
      {R"({"errno":0})", "Baidu API parse failed: "},  // no list: not an empty folder
      {R"({"errno":0,"list":[)" + item(R"({"thumbs":null})") + "]}", "", 1, 0},
      {R"({"errno":0,"list":[)" + item(R"({"thumbs":{"url1":"https://t/1"}})") + "," +
           item(R"({"isdir":1,"thumbs":{"url1":"https://t/2"}})") + "," +
           item(R"({"thumbs":{"url2":"https://t/3","url1":null}})") + "]}",
       "", 3, 1},
      {R"({"errno":0,"list":[)" + item(R"({"thumbs":{"url1":5}})") + "]}", "", 0, 0, 1},  // no pair of a bad entry
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      auto page = decode_baidu_list(c.body);
      EXPECT_TRUE(c.error_prefix.empty());
      EXPECT_EQ(page.files.size(), c.files);
      EXPECT_EQ(page.thumbs.size(), c.thumbs);
      EXPECT_EQ(page.skipped, c.skipped);
      EXPECT_EQ(page.entries, c.files + c.skipped);
      EXPECT_FALSE(page.has_more);
    } catch (const std::exception& e) {
      ASSERT_FALSE(c.error_prefix.empty()) << e.what();
      std::string what = e.what();
      if (c.error_prefix.back() == ' ' || c.error_prefix.back() == ':')
        EXPECT_EQ(what.rfind(c.error_prefix, 0), 0u) << what;
      else
        EXPECT_EQ(what, c.error_prefix);
    }
  }
  // errno -6 without guid_info ends in the colon and a space.
  try {
    decode_baidu_list(R"({"errno":-6})");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Baidu API error -6: ");
  }
  // isdir 2 is a file; a directory named a.jpg is a directory.
  auto page = decode_baidu_list(R"({"errno":0,"list":[)" + item(R"({"isdir":2})") + "," +
                                item(R"({"isdir":1,"server_mtime":86399})") + "]}");
  EXPECT_FALSE(page.files[0].is_dir);
  EXPECT_EQ(page.files[0].mime_type, "image/jpg");
  EXPECT_EQ(page.files[1].mime_type, "inode/directory");
  EXPECT_EQ(page.files[1].modified_at, "1970-01-01 23:59:59");
}

TEST(BaiduDecode, NamesToTypes) {
  struct Case {
    const char* name;
    const char* mime;
    const char* type;
  } cases[] = {
      {"IMG_0001.JPG", "image/jpg", "image"},  // extensions match in any ASCII case
      {"photo.jpeg", "image/jpeg", "image"},
      {"Clip.WebM", "video/webm", "video"},
      {"notes.md", "document/md", "document"},
      {"song.FLAC", "audio/flac", "audio"},
      {"backup.tar.gz", "application/octet-stream", "other"},
      {".profile", "application/octet-stream", "other"},
      {"readme", "application/octet-stream", "other"},
      {"trailing.", "application/octet-stream", "other"},
      {"a.b.png", "image/png", "image"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(baidu_mime_type(c.name), c.mime) << c.name;
    EXPECT_EQ(baidu_file_type(baidu_mime_type(c.name)), c.type) << c.name;
  }
}

TEST(CloudText, PercentEncodingTimesAndRedaction) {
  EXPECT_EQ(percent_encode("/我的资源"), "%2F%E6%88%91%E7%9A%84%E8%B5%84%E6%BA%90");
  EXPECT_EQ(percent_encode("a b~-._Z9&="), "a%20b~-._Z9%26%3D");

  // UTC whatever the zone: Shanghai is eight hours ahead, so local texts would differ.
  test::ScopedEnv tz("TZ", "Asia/Shanghai");
  ::tzset();
  struct Case {
    int64_t seconds;
    const char* text;
  } cases[] = {{0, "1970-01-01 00:00:00"},
               {86399, "1970-01-01 23:59:59"},
               {1700000000, "2023-11-14 22:13:20"},
               {-1, "1969-12-31 23:59:59"},
               {253402300800LL, ""},
               {INT64_MAX, ""}};
  for (const auto& c : cases) EXPECT_EQ(utc_time_text(c.seconds), c.text) << c.seconds;

  EXPECT_EQ(status_with_reason(404), "404 Not Found");
  EXPECT_EQ(status_with_reason(299), "299 <unknown status code>");
  EXPECT_EQ(redact_addresses("GET https://pan.example/api/list?dir=%2Fme failed; http://127.0.0.1:9/x#y ok"),
            "GET https://pan.example/api/list?… failed; http://127.0.0.1:9/x?… ok");
}

// A harness whose Baidu host is the fake.
struct BaiduRun : CloudHarness {
  explicit BaiduRun(FakeTree tree) : fake(std::move(tree), kCookie) { setting(kBaiduHostKey, fake.base()); }
  ~BaiduRun() { wait_for_background_jobs(30s); }
  test::Reply index(const std::string& cookie = kCookie) {
    return run_index("index_baidu_files", nlohmann::json({{"cookie", cookie}}).dump());
  }
  std::string count(const std::string& where = "") {
    return sqlite("SELECT COUNT(*) FROM files WHERE source = '百度网盘'" + where);
  }
  FakeBaidu fake;
};

TEST(BaiduIndex, ThreeLevelTreeWithProgressSealedCookieThumbnailsAndRerun) {
  BaiduRun h(FakeTree::three_levels(1200));
  auto r = h.index();
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "1200");

  EXPECT_EQ(h.events_named("cloud-index:progress"),
            (std::vector<std::string>{R"({"current":0,"total":0,"phase":"正在遍历目录..."})",
                                      R"({"current":0,"total":0,"phase":"正在写入变更..."})",
                                      R"({"current":500,"total":1200,"phase":"正在写入变更..."})",
                                      R"({"current":1000,"total":1200,"phase":"正在写入变更..."})",
                                      R"({"current":1200,"total":1200,"phase":"正在写入变更..."})"}));
  EXPECT_EQ(
      h.events_named("cloud-index:done"),
      std::vector<std::string>{
          R"({"current":1200,"total":1200,"phase":"索引完成","source":"百度网盘","complete":true,"failed_folders":0,"skipped_entries":0,"error":null})"});

  // The catalogue as sqlite3 reads it: every file, typed in any extension case, in UTC.
  EXPECT_EQ(h.count(" AND source_type = 'cloud'"), "1200");
  EXPECT_EQ(h.count(" AND file_type = 'image'"), "600");  // jpg, JPG, png, jpeg
  EXPECT_EQ(h.sqlite("SELECT modified_at FROM files WHERE file_name = 'file_00000.jpg'"), "2023-11-14 22:13:20");
  EXPECT_EQ(h.sqlite("SELECT file_path FROM files WHERE file_name = 'file_00003.mp4'"), key("/file_00003.mp4"));

  // The cookie is stored sealed: the raw text appears nowhere in the settings table.
  EXPECT_EQ(h.sqlite("SELECT substr(value, 1, 7) FROM key_value WHERE key = 'baidu_cookie'"), "kvsec1:");
  EXPECT_EQ(h.sqlite("SELECT COUNT(*) FROM key_value WHERE instr(value, 'secret-session') > 0"), "0");
  EXPECT_EQ(h.call("get_baidu_cookie").json, nlohmann::json(kCookie).dump());
  EXPECT_NE(h.sqlite("SELECT value FROM key_value WHERE key = 'last_scan_百度网盘'"), "");

  // Thumbnails: one per picture and video, cached with the bytes the event carries.
  ASSERT_TRUE(wait_for_background_jobs(60s));
  auto ready = h.events_named("thumbnail:ready");
  EXPECT_EQ(ready.size(), 900u);  // pictures and videos: 6 of every 8 files
  auto first = nlohmann::json::parse(ready.front());
  auto cached = cached_thumbnail(ThumbnailManager(cloud_thumbnail_dir(h.dir.path() / "thumbnails")), first["file_path"].get<std::string>());
  ASSERT_TRUE(cached);
  EXPECT_EQ(encode_base64(test::read_file(*cached)), first["base64"]);
  EXPECT_EQ(h.fake.last_user_agent(), kBrowserUserAgent);

  // Name search finds cloud files.
  auto found = h.call("search_files", R"({"query":"file_00042"})");
  ASSERT_TRUE(found.ok) << found.json;
  EXPECT_NE(found.json.find("/文档/topic2/file_00042.png"), std::string::npos) << found.json;

  // A rerun over the unchanged drive writes nothing and fetches no cached thumbnail again.
  h.sink->clear();
  size_t thumbs_before = h.fake.thumb_requests();
  r = h.index();
  EXPECT_EQ(r.json, "0");
  EXPECT_EQ(h.events_named("cloud-index:progress").size(), 2u);
  EXPECT_EQ(
      h.events_named("cloud-index:done"),
      std::vector<std::string>{
          R"({"current":0,"total":0,"phase":"索引完成","source":"百度网盘","complete":true,"failed_folders":0,"skipped_entries":0,"error":null})"});
  ASSERT_TRUE(wait_for_background_jobs(60s));
  EXPECT_EQ(h.fake.thumb_requests(), thumbs_before);
  EXPECT_TRUE(h.events_named("thumbnail:ready").empty());

  // A changed, a moved and a removed file.
  h.fake.edit([](FakeTree& t) {
    t.touch("/file_00003.mp4", 1700009999);
    t.remove("/相册/file_00007.MOV");
    t.add_file("/文档/moved.txt");
    t.remove("/文档/topic2/file_00002.png");
  });
  EXPECT_EQ(h.index().json, "2");
  EXPECT_EQ(h.count(), "1199");
  EXPECT_EQ(h.sqlite("SELECT COUNT(*) FROM files WHERE file_path IN (" + sql_key("/相册/file_00007.MOV") + ", " +
                     sql_key("/文档/topic2/file_00002.png") + ")"),
            "0");
  EXPECT_EQ(h.count(" AND file_path = " + sql_key("/文档/moved.txt")), "1");
}

TEST(BaiduIndex, FailedFoldersAndPagesDeleteNothingBelowThem) {
  FakeTree tree;
  for (int i = 0; i < 3; ++i) tree.add_file("/top_" + std::to_string(i) + ".txt");
  for (int i = 0; i < 700; ++i) tree.add_file("/big/f" + std::to_string(i) + ".txt");
  for (int i = 0; i < 5; ++i) tree.add_file("/a/b/deep" + std::to_string(i) + ".txt");
  BaiduRun h(std::move(tree));
  ASSERT_EQ(h.index().json, "708");

  struct Case {
    const char* name;
    const char* dir;
    uint32_t page;
    FakeFault fault;
    const char* victim;  // removed from the drive while its folder fails
    const char* report;
  } cases[] = {
      {"errno refusal of a folder", "/a/b", FakeBaidu::kAnyPage, {200, 31034}, "/a/b/deep0.txt",
       "[cloud] skip dir: Baidu API error 31034: refused"},
      {"HTTP 429 on a second page", "/big", 1, {429, 0}, "/big/f5.txt",
       "[cloud] skip dir: Baidu API request failed: HTTP 429 Too Many Requests"},
      {"HTTP 429 on a parent folder", "/a", 0, {429, 0}, "/a/b/deep0.txt",
       "[cloud] skip dir: Baidu API request failed: HTTP 429 Too Many Requests"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.fake.edit([&](FakeTree& t) {
      t.remove(c.victim);
      t.remove("/top_0.txt");
    });
    h.fake.fault(c.dir, c.page, c.fault);
    ReportCapture reports;
    auto r = h.index();
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(h.count(" AND file_path = " + sql_key(c.victim)), "1");  // below the failure: kept
    EXPECT_EQ(h.count(" AND file_path LIKE '" + key(c.dir) + "/%'"), std::string(c.dir) == "/big" ? "700" : "5");
    EXPECT_EQ(h.count(" AND file_path = " + sql_key("/top_0.txt")), "0");  // its folder was listed: deleted
    EXPECT_EQ(reports.reports(), std::vector<std::string>{c.report});
    // The drive whole again for the next case.
    h.fake.clear_faults();
    h.fake.edit([&](FakeTree& t) {
      t.add_file(c.victim);
      t.add_file("/top_0.txt");
    });
    ASSERT_EQ(h.index().json, "1");
    ASSERT_EQ(h.count(), "708");
  }
}

TEST(BaiduIndex, FailureAtTheRootOrAnEmptyListingAfterAFailureChangesNothing) {
  FakeTree tree;
  for (int i = 0; i < 4; ++i) tree.add_file("/only/f" + std::to_string(i) + ".jpg");
  BaiduRun h(std::move(tree));
  ASSERT_EQ(h.index().json, "4");
  ASSERT_TRUE(wait_for_background_jobs(30s));
  h.sink->clear();

  // Another cookie, which the drive refuses at the root: an error, nothing changed or stored.
  auto r = h.index("BDUSS=expired");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, R"("Baidu API error -6: not logged in")");
  EXPECT_EQ(
      h.sink->lines(),
      (std::vector<std::string>{
          R"(cloud-index:progress {"current":0,"total":0,"phase":"正在遍历目录..."})",
          R"(cloud-index:done {"current":0,"total":0,"phase":"索引失败，未删除任何文件","source":"百度网盘","complete":false,"failed_folders":0,"skipped_entries":0,"error":"Baidu API error -6: not logged in"})"}));
  EXPECT_EQ(h.call("get_baidu_cookie").json, nlohmann::json(kCookie).dump());

  // The only folder with files fails: the listing holds no file, and is refused.
  h.fake.fault("/only", FakeBaidu::kAnyPage, {200, 31034});
  r = h.index();
  EXPECT_EQ(r.json, R"("Baidu API error 31034: refused")");
  EXPECT_EQ(h.count(), "4");

  // A header value with CR/LF is refused before anything is sent.
  size_t before = h.fake.list_requests();
  r = h.index("BDUSS=x\r\nX-Injected: 1");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.json.find("Baidu API request failed: "), std::string::npos) << r.json;
  EXPECT_EQ(r.json.find("BDUSS"), std::string::npos);
  EXPECT_EQ(h.fake.list_requests(), before);
}

// The drive's keys live in a key space of their own: a Baidu path equal to a catalogued local path
// never takes or hides that row, and both are found by the search.
TEST(BaiduIndex, CloudRowsNeverTakeOverAnotherSourcesRow) {
  FakeTree tree;
  tree.add_file("/home/me/a.txt");
  tree.add_file("/home/me/b.txt");
  BaiduRun h(std::move(tree));
  h.sql("INSERT INTO files (file_path, file_name, file_size, file_type, source, source_type, modified_at) VALUES "
        "('/home/me/a.txt', 'a.txt', 5, 'document', 'C盘', 'local', '2020-01-01 00:00:00')");
  ASSERT_EQ(h.index().json, "2");
  EXPECT_EQ(h.sqlite("SELECT source || '|' || file_size FROM files WHERE file_path = '/home/me/a.txt'"), "C盘|5");
  EXPECT_EQ(h.count(), "2");
  EXPECT_EQ(h.count(" AND file_path = " + sql_key("/home/me/a.txt")), "1");
  auto found = nlohmann::json::parse(h.call("search_files", R"({"query":"a.txt"})").json)["results"];
  EXPECT_EQ(found.size(), 2u) << found.dump();
  // The mark is no text anyone types: no query finds every file of the drive by it.
  EXPECT_EQ(nlohmann::json::parse(h.call("search_files", R"({"query":"baidu"})").json)["results"].size(), 0u);
}

TEST(BaiduIndex, LargeFoldersArePagedToTheirEnd) {
  auto many = [](int n) {
    FakeTree tree;
    for (int i = 0; i < n; ++i) tree.add_file("/many/" + std::to_string(i) + ".txt", 1, 1700000000);
    return tree;
  };
  auto pages = [](int n) {
    std::vector<uint64_t> starts;
    for (int s = 0; s <= n; s += 500) starts.push_back(s);  // the last, empty page ends the folder
    return starts;
  };
  {
    BaiduRun h(many(2500));
    ASSERT_EQ(h.index().json, "2500");
    EXPECT_EQ(h.fake.starts("/many"), pages(2500));
    EXPECT_EQ(h.count(), "2500");
    EXPECT_EQ(h.events_named("cloud-index:progress").size(), 2u + 5u);
  }
  // 70,000 entries: the walk alone (the catalogue writes are the same as above).
  FakeBaidu fake(many(70000), kCookie);
  CloudListing listing;
  listing.entries = baidu_walk_dir(BaiduClient{http::make_curl_client(), fake.base()}, kCookie, "/", 0, listing);
  EXPECT_EQ(listing.entries.size(), 70001u);
  EXPECT_FALSE(listing.failed());
  EXPECT_EQ(fake.starts("/many"), pages(70000));
}

TEST(BaiduCommands, QuotaAndOnePage) {
  FakeTree tree;
  for (int i = 0; i < 510; ++i) tree.add_file("/我的资源/" + std::to_string(i) + ".jpg");
  BaiduRun h(std::move(tree));
  EXPECT_EQ(h.call("get_baidu_quota", nlohmann::json({{"cookie", kCookie}}).dump()).json,
            "[2199023255552,1099511627776]");
  auto r = h.call("list_baidu_files", nlohmann::json({{"cookie", kCookie}, {"dir", "/我的资源"}, {"page", 1}}).dump());
  ASSERT_TRUE(r.ok) << r.json;
  auto files = nlohmann::ordered_json::parse(r.json);
  ASSERT_EQ(files.size(), 10u);
  EXPECT_EQ(files[0].dump(),
            R"({"path":"/我的资源/500.jpg","name":"500.jpg","size":2048,"is_dir":false,"modified_at":"2023-11-14 22:13:20","mime_type":"image/jpg"})");
  EXPECT_EQ(h.fake.starts("/我的资源"), std::vector<uint64_t>{500});
  r = h.call("list_baidu_files", nlohmann::json({{"cookie", kCookie}}).dump());
  EXPECT_EQ(nlohmann::json::parse(r.json)[0]["path"], "/我的资源");
  EXPECT_FALSE(h.call("list_baidu_files", nlohmann::json({{"cookie", kCookie}, {"page", -1}}).dump()).ok);
  // Nothing of the catalogue or the settings changes.
  EXPECT_EQ(h.sqlite("SELECT COUNT(*) FROM files"), "0");
  EXPECT_EQ(h.call("get_baidu_cookie").json, "null");
}

}  // namespace
}  // namespace kolvanet
