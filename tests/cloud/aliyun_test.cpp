// Aliyun Drive: file classes, reply decoding, and index runs against the loopback fake: drives listed
// once, album-like folders and albums, paging, the depth bound, thumbnails with the Referer, one
// access token per run, rotated refresh tokens stored before use, the search fallback, and listings
// that fail (throttled, error codes, no item list) deleting nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/background.h"
#include "cloud/aliyun_client.h"
#include "cloud/credentials.h"
#include "cloud_fixture.h"
#include "fake_cloud.h"
#include "loopback_server.h"

namespace kolvanet {
namespace {

using namespace std::chrono_literals;
using test::CloudHarness;
using test::FakeAliyun;
using test::FakeTree;
using test::ReportCapture;

TEST(AliyunTypes, CategoryMimeTypeThenExtension) {
  struct Case {
    const char* mime;
    const char* name;
    const char* type;
  } cases[] = {
      {"image", "x", "image"},
      {"video", "x", "video"},
      {"audio", "x", "audio"},
      {"doc", "x", "document"},
      {"zip", "x", "software"},
      {"others", "REPORT.PDF", "document"},
      {"others", "REPORT", "other"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "s", "document"},
      {"application/pdf", "s", "document"},
      {"application/octet-stream", "song.Mp3", "audio"},
      {"text/plain", "a.bin", "document"},
      {"image/png", "a.bin", "image"},
      {"", ".profile", "other"},
      {"", "setup.EXE", "software"},
  };
  for (const auto& c : cases) {
    CloudFile f;
    f.mime_type = c.mime;
    f.name = c.name;
    EXPECT_EQ(ali_file_type(f), c.type) << c.mime << " " << c.name;
  }
}

TEST(AliyunDecode, ItemsAndFailedPages) {
  auto page = decode_ali_list(nlohmann::json::parse(R"({"items":[
      {"file_id":"1","name":"a.png","size":5,"type":"file","updated_at":"2024-01-02T03:04:05.000Z","category":"","mime_type":"image/png","thumbnail":"https://t/1"},
      {"file_id":"2","name":"b","type":"file"},
      {"file_id":"3","name":"dir","type":"folder","thumbnail":""},
      {"file_id":"4","size":9007199254740992,"type":"file"}],"next_marker":""})"));
  ASSERT_EQ(page.files.size(), 4u);
  EXPECT_EQ(page.skipped, 0u);
  EXPECT_EQ(page.files[0].mime_type, "image/png");
  EXPECT_EQ(page.files[0].modified_at, "2024-01-02T03:04:05.000Z");  // as sent, compared as text
  EXPECT_EQ(page.files[1].mime_type, "");
  EXPECT_EQ(page.files[1].size, 0u);
  EXPECT_TRUE(page.files[2].is_dir);
  EXPECT_EQ(page.files[3].name, "");
  EXPECT_EQ(page.files[3].size, uint64_t{1} << 53);
  EXPECT_EQ(page.thumbs, (std::vector<std::pair<std::string, std::string>>{{"1", "https://t/1"}}));
  EXPECT_FALSE(page.next_marker);
  EXPECT_EQ(decode_ali_list(nlohmann::json::parse(R"({"items":[],"next_marker":"m2"})")).next_marker, "m2");

  // Items that cannot be rows are left out one by one and counted; the page stands.
  for (const char* bad :
       {R"({"name":"no id"})", R"({"file_id":"","name":"x"})", R"({"file_id":5,"name":"x"})",
        R"({"file_id":"x","name":7})", R"({"file_id":"x","size":-5})", R"({"file_id":"x","size":1.5})",
        R"({"file_id":"x","size":"12"})", R"({"file_id":"x","size":9007199254740993})",
        R"({"file_id":"x","updated_at":"1969-12-31T23:59:59Z"})",
        R"({"file_id":"x","updated_at":"2101-01-01T00:00:00Z"})", R"({"file_id":"x","updated_at":12})",
        R"({"file_id":"x\u0085","name":"n"})", R"({"file_id":"x","name":"\u2067n"})", R"("text")"}) {
    auto p = decode_ali_list(nlohmann::json::parse(std::string(R"({"items":[)") + bad + R"(,{"file_id":"ok"}]})"));
    EXPECT_EQ(p.skipped, 1u) << bad;
    ASSERT_EQ(p.files.size(), 1u) << bad;
    EXPECT_EQ(p.files[0].path, "ok");
  }

  // A reply that is no listing is a failed page, not an empty one.
  for (const char* bad : {R"({"code":"TooManyRequests","message":"slow"})", R"({"items":null})", R"({})", "[]"}) {
    try {
      decode_ali_list(nlohmann::json::parse(bad));
      ADD_FAILURE() << bad;
    } catch (const AliRequestError& e) {
      EXPECT_FALSE(e.absent) << bad;
    }
  }
}

TEST(AliyunToken, RefreshFailures) {
  test::LoopbackServer server;
  std::string answer;
  server.server().Post("/v2/account/token", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(answer, "application/json");
  });
  auto http = http::make_curl_client();
  answer = R"({"access_token":"","refresh_token":"r"})";
  EXPECT_THROW(
      try { ali_refresh_access_token(*http, server.base(), "t"); } catch (const CommandError& e) {
        EXPECT_STREQ(e.what(), "refresh_token 无效或已过期");
        throw;
      },
      CommandError);
  answer = R"({"code":"InvalidParameter.RefreshToken"})";
  try {
    ali_refresh_access_token(*http, server.base(), "t");
    ADD_FAILURE();
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("解析响应失败: ", 0), 0u) << e.what();
  }
  try {
    ali_refresh_access_token(*http, test::closed_base(), "t");
    ADD_FAILURE();
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("网络请求失败: ", 0), 0u) << e.what();
  }
}

struct AliRun : CloudHarness {
  AliRun(std::map<std::string, FakeTree> drives) : fake(std::move(drives), "rt-start") {
    for (const char* k : {kAliAuthHostKey, kAliUserHostKey, kAliApiHostKey, kAliWebOriginKey}) setting(k, fake.base());
    call("save_ali_token", R"({"token":"rt-start"})");
  }
  ~AliRun() { wait_for_background_jobs(30s); }
  test::Reply index() { return run_index("index_ali_files"); }
  std::string count(const std::string& where = "") {
    return sqlite("SELECT COUNT(*) FROM files WHERE source = '阿里云盘'" + where);
  }
  std::string stored_token() { return read_credential(*db, kAliTokenKey).value_or("<none>"); }
  FakeAliyun fake;
};

FakeTree main_drive() {
  FakeTree t;
  t.add_file("/top.jpg");
  t.add_file("/a/b/c/d/e/in5.jpg");          // folder e is at depth 5: listed
  t.add_file("/a/b/c/d/e/f/in6.jpg");        // folder f is at depth 6: never listed
  t.add_file("/a/b/c/d/e/f/g/by-name.jpg");  // found only through an album-like folder
  t.add_file("/a/b/c/d/e/f/g/in-album.jpg"); // found only through an album
  t.add_file("/docs/x.pdf");
  for (int i = 0; i < 250; ++i) t.add_file("/many/" + std::to_string(i) + ".txt");
  return t;
}

TEST(AliyunIndex, DrivesAlbumsDepthThumbnailsAndOneAccessToken) {
  FakeTree second;
  second.add_file("/backup/b.png");
  AliRun h({{"d1", main_drive()}, {"d2", second}});
  h.fake.user_info({{"default_drive_id", "d1"}, {"backup_drive_id", "d1"}, {"resource_drive_id", "d2"}, {"sbox_drive_id", ""}});
  h.fake.named_folder("d1", "照片", {"/a/b/c/d/e/f/g/by-name.jpg"});
  h.fake.album("d1", "album-1", {"/a/b/c/d/e/f/g/in-album.jpg"});

  auto r = h.index();
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "256");  // top, in5, by-name, in-album, x.pdf, 250 texts, b.png
  EXPECT_EQ(h.count(), "256");
  EXPECT_EQ(h.count(" AND file_name = 'in6.jpg'"), "0");
  EXPECT_EQ(h.fake.listed("d1", "/a/b/c/d/e"), 1u);
  EXPECT_EQ(h.fake.listed("d1", "/a/b/c/d/e/f"), 0u);
  EXPECT_EQ(h.fake.listed("d1", "/"), 1u);  // the same drive under two members is listed once
  EXPECT_EQ(h.fake.listed("d1", "/many"), 5u);               // 250 entries, asked 200 a page, answered 50
  EXPECT_EQ(h.fake.requests("/adrive/v2/file/search"), 0u);  // the top level holds a picture
  EXPECT_EQ(h.sqlite("SELECT modified_at || '|' || file_type FROM files WHERE file_name = 'x.pdf'"),
            "2023-11-14T22:13:20.000Z|document");
  EXPECT_EQ(h.sqlite("SELECT file_path FROM files WHERE file_name = 'b.png'"),
            cloud_catalogue_path(kAliKeyMark, h.fake.id_of("d2", "/backup/b.png")));

  // One access token and one user-info request serve the whole run; the refresh token the provider
  // handed out replaced the stored one, sealed.
  EXPECT_EQ(h.fake.requests("/v2/account/token"), 1u);
  EXPECT_EQ(h.fake.requests("/v2/user/get"), 1u);
  EXPECT_EQ(h.stored_token(), h.fake.refresh_token());
  EXPECT_EQ(h.sqlite("SELECT substr(value,1,7) FROM key_value WHERE key = 'ali_refresh_token'"), "kvsec1:");
  EXPECT_NE(h.sqlite("SELECT value FROM key_value WHERE key = 'last_scan_阿里云盘'"), "");

  // Thumbnails of the pictures with an address, fetched with the web origin's Referer.
  ASSERT_TRUE(wait_for_background_jobs(30s));
  EXPECT_EQ(h.events_named("thumbnail:ready").size(), 4u);  // top, in5, by-name, b.png (albums give none)
  EXPECT_EQ(h.fake.referers(), std::set<std::string>{h.fake.base() + "/"});

  // A rerun logs in with the stored token and changes nothing.
  h.sink->clear();
  r = h.index();
  EXPECT_EQ(r.json, "0");
  EXPECT_EQ(h.fake.requests("/v2/account/token"), 2u);
  ASSERT_TRUE(wait_for_background_jobs(30s));
  EXPECT_TRUE(h.events_named("thumbnail:ready").empty());
}

TEST(AliyunIndex, EachRotatedRefreshTokenIsStoredBeforeItIsUsed) {
  AliRun h({{"d1", main_drive()}});
  h.fake.expires_in(0);  // every request needs a fresh access token
  auto reader = Database::open(h.dir.path());
  std::vector<std::string> presented, stored_then;
  h.fake.on_refresh([&](const std::string& token) {
    presented.push_back(token);
    stored_then.push_back(read_credential(*reader, kAliTokenKey).value_or("<none>"));
  });
  auto r = h.index();
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_GT(presented.size(), 5u);
  // Had the run stopped before any of these refreshes, the stored token would have been the one used.
  EXPECT_EQ(stored_then, presented);
  EXPECT_EQ(std::set<std::string>(presented.begin(), presented.end()).size(), presented.size());
  EXPECT_EQ(h.stored_token(), h.fake.refresh_token());
  EXPECT_EQ(h.index().json, "0");
}

TEST(AliyunIndex, FailedListingsDeleteNothing) {
  AliRun h({{"d1", main_drive()}});
  ASSERT_EQ(h.index().json, "253");  // top, in5, x.pdf and 250 texts
  struct Case {
    const char* name;
    const char* folder;
    int page;
    FakeAliyun::Fault fault;
  } cases[] = {
      {"HTTP 429 on a second page", "/many", 1, {429, "", false}},
      {"a flow-control code", "/a/b/c", FakeAliyun::kAnyPage, {200, "FlowControl.Limited", false}},
      {"no item list", "/docs", FakeAliyun::kAnyPage, {200, "", true}},
      {"a throttled top level", "root", 0, {429, "", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.fake.edit("d1", [](FakeTree& t) {
      t.remove("/many/7.txt");
      t.remove("/top.jpg");
      t.add_file("/new.txt");
    });
    h.fake.fault("d1", c.folder, c.page, c.fault);
    ReportCapture reports;
    auto r = h.index();
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(h.count(" AND file_name IN ('7.txt', 'top.jpg')"), "2");  // nothing deleted
    if (std::string(c.folder) != "root") {
      EXPECT_EQ(h.count(" AND file_name = 'new.txt'"), "1");
    }
    if (std::string(c.folder) == "/many") {
      ASSERT_EQ(reports.reports().size(), 1u);
      EXPECT_EQ(reports.reports()[0],
                "[ali] skip dir " + h.fake.id_of("d1", "/many") + ": 列表请求失败: HTTP 429 Too Many Requests");
    }
    h.fake.clear_faults();
    h.fake.edit("d1", [](FakeTree& t) {
      t.add_file("/many/7.txt");
      t.add_file("/top.jpg");
      t.remove("/new.txt");
    });
    ASSERT_TRUE(h.index().ok);
    ASSERT_EQ(h.count(), "253");
  }
}

TEST(AliyunIndex, EmptyListingAfterAFailureIsRefused) {
  FakeTree t;
  t.add_file("/only.bin");  // no search finds it
  AliRun h({{"d1", t}});
  ASSERT_EQ(h.index().json, "1");
  h.fake.fault("d1", "root", FakeAliyun::kAnyPage, {429, "", false});
  auto r = h.index();
  EXPECT_EQ(r.json, R"("列表请求失败: HTTP 429 Too Many Requests")");
  EXPECT_EQ(h.count(), "1");
}

TEST(AliyunIndex, SearchFallbackWhenTheTopLevelHoldsNoPicture) {
  FakeTree t;
  t.add_file("/p/q.jpg");
  t.add_file("/deep/a/b/c/d/e/f/g.jpg");  // beyond the walk, found by the search
  t.add_file("/p/clip.mp4");
  AliRun h({{"d1", t}});
  auto r = h.index();
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "3");  // q.jpg and clip.mp4, found by the search and the walk, count once
  EXPECT_EQ(h.fake.requests("/adrive/v2/file/search"), 4u);
  EXPECT_EQ(h.sqlite("SELECT group_concat(file_name || ':' || file_type, ',') FROM (SELECT * FROM files ORDER BY file_name)"),
            "clip.mp4:video,g.jpg:image,q.jpg:image");
}

TEST(AliyunCommands, NoTokenAndVerify) {
  AliRun h({{"d1", FakeTree()}});
  h.sql("DELETE FROM key_value WHERE key = 'ali_refresh_token'");
  h.sink->clear();
  EXPECT_EQ(h.index().json, R"("未找到阿里云盘 token，请先连接")");
  EXPECT_TRUE(h.sink->events().empty());

  EXPECT_EQ(h.call("verify_ali_token", R"({"token":"rt-start"})").json, "null");
  EXPECT_EQ(h.call("get_ali_token").json, "null");  // verifying a token that is not stored stores nothing
  auto r = h.call("verify_ali_token", R"({"token":"rt-wrong"})");
  EXPECT_EQ(r.json.rfind(R"("解析响应失败: )", 0), 0u) << r.json;
}

// The provider rotates the refresh token at every refresh, and the presented one stops working. The
// page checks a pasted token and then saves it, and checks the stored one before each index run: both
// must leave a working token stored.
TEST(AliyunCommands, ChecksLeaveAWorkingTokenStored) {
  FakeTree t;
  t.add_file("/a.jpg");
  AliRun h({{"d1", t}});
  h.sql("DELETE FROM key_value WHERE key = 'ali_refresh_token'");
  EXPECT_EQ(h.call("verify_ali_token", R"({"token":"rt-start"})").json, "null");
  EXPECT_EQ(h.call("save_ali_token", R"({"token":"rt-start"})").json, "null");
  const std::string stored = h.call("get_ali_token").json;
  EXPECT_NE(stored, R"("rt-start")");
  EXPECT_EQ(stored, "\"" + h.fake.refresh_token() + "\"");

  // The index run's check of the stored token, then the run itself.
  EXPECT_EQ(h.call("verify_ali_token", "{\"token\":" + stored + "}").json, "null");
  EXPECT_EQ(h.call("get_ali_token").json, "\"" + h.fake.refresh_token() + "\"");
  auto r = h.index();
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "1");
  // A token saved without a check is stored as given.
  EXPECT_EQ(h.call("save_ali_token", R"({"token":"rt-other"})").json, "null");
  EXPECT_EQ(h.call("get_ali_token").json, R"("rt-other")");
}

}  // namespace
}  // namespace kolvanet
