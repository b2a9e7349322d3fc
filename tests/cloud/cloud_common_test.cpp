// What the three drives share: the credential commands on the sealed store, the thumbnail worker, the
// generic provider registry, and the refusal of a TLS peer whose authority is unknown.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "cloud/baidu_client.h"
#include "cloud/cloud_http.h"
#include "cloud/cloud_http_testing.h"
#include "cloud/cloud_index.h"
#include "db/name_index.h"
#include "cloud/cloud_thumbnails.h"
#include "cloud_fixture.h"
#include "fake_cloud.h"
#include "loopback_server.h"
#include "platform/base64.h"
#include "platform/http_fake.h"

namespace kolvanet {
namespace {

using namespace std::chrono_literals;
using test::CloudHarness;
using test::FakeTree;
using test::ReportCapture;

// The three drives differ only in command, argument and key names, so one table runs the same
// steps for each. Each pass leaves "legacy-plain" under its key, and the check after
// clear_ali_data relies on that value.
TEST(CloudCredentials, SaveReadAndClear) {
  CloudHarness h;
  struct Names {
    const char* get;
    const char* save;
    const char* arg;
    const char* key;
  } names[] = {{"get_ali_token", "save_ali_token", "token", "ali_refresh_token"},
               {"get_baidu_cookie", "save_baidu_cookie", "cookie", "baidu_cookie"},
               {"get_weiyun_cookie", "save_weiyun_cookie", "cookie", "weiyun_cookie"}};
  for (const auto& n : names) {
    SCOPED_TRACE(n.key);
    EXPECT_EQ(h.call(n.get).json, "null");
    ASSERT_TRUE(h.call(n.save, nlohmann::json({{n.arg, ""}}).dump()).ok);
    EXPECT_EQ(h.call(n.get).json, R"("")");  // empty is stored, not absent
    // Leading and trailing blanks, the semicolon and the equals sign must come back byte for byte.
    // Trimming the value or splitting it into cookie pairs would fail here.
    h.call(n.save, nlohmann::json({{n.arg, " spaced value; kept=as is "}}).dump());
    EXPECT_EQ(h.call(n.get).json, R"(" spaced value; kept=as is ")");
    // Read straight from the table, because the get command returns the plain text whether or not
    // the row is sealed. The mark "kvsec1:" is seven characters long, hence substr(value,1,7).
    EXPECT_EQ(h.sqlite(std::string("SELECT substr(value,1,7) FROM key_value WHERE key = '") + n.key + "'"), "kvsec1:");
    // A plain value written before sealing is read unchanged.
    h.sql(std::string("UPDATE key_value SET value = 'legacy-plain' WHERE key = '") + n.key + "'");
    EXPECT_EQ(h.call(n.get).json, R"("legacy-plain")");
  }

  // Two rows belong to the drive being cleared and one to each of the others, so the first clear
  // must report 2 and leave two rows. Only two drives get a last_scan key: one has to go, the
  // other has to stay.
  h.sql("INSERT INTO files (file_path, file_name, file_size, file_type, source, source_type, modified_at) VALUES "
        "('ali-1', 'a.jpg', 1, 'image', '阿里云盘', 'cloud', 't'), ('ali-2', 'b.jpg', 1, 'image', '阿里云盘', 'cloud', 't'),"
        "('/b.jpg', 'b.jpg', 1, 'image', '百度网盘', 'cloud', 't'), ('w/1', 'c.jpg', 1, 'image', '腾讯微云', 'cloud', 't');"
        "INSERT INTO key_value (key, value) VALUES ('last_scan_阿里云盘', 'x'), ('last_scan_百度网盘', 'y');");
  EXPECT_EQ(h.call("clear_ali_data").json, R"("已清除 2 条阿里云盘记录")");
  // Clearing an already empty drive is a success with a count of 0, not an error.
  EXPECT_EQ(h.call("clear_ali_data").json, R"("已清除 0 条阿里云盘记录")");
  EXPECT_EQ(h.sqlite("SELECT group_concat(source) FROM files"), "百度网盘,腾讯微云");
  EXPECT_EQ(h.sqlite("SELECT group_concat(key) FROM key_value WHERE key LIKE 'last_scan_%'"), "last_scan_百度网盘");
  // Clearing removes the catalogue rows and the scan time but leaves the stored credential alone.
  EXPECT_EQ(h.call("get_ali_token").json, R"("legacy-plain")");
  // The name index stays in step: a search still finds the remaining rows through it.
  auto found = h.call("search_files", R"({"query":"c.jpg"})");
  EXPECT_NE(found.json.find("w/1"), std::string::npos) << found.json;
}

// The worker is called directly on the test's thread, so its fetches, events and cache files can
// be checked as soon as it returns, with no wait for background jobs.
TEST(CloudThumbnails, WorkerSkipsCachedAndFailedJobsInOrder) {
  test::TempDir dir;
  ThumbnailManager tm(dir / "thumbs");
  auto sink = std::make_shared<test::RecordingSink>();
  auto core = std::make_shared<AppCore>();
  core->events = sink;
  AppHandle app(core);
  const std::string jpeg = test::fake_thumbnail_jpeg();
  ASSERT_TRUE(store_thumbnail_bytes(tm, "/cached.jpg", "earlier bytes, already cached"));

  std::vector<std::string> fetched;
  // The address is recorded before the outcome is chosen, so a failed fetch is listed too.
  // Appending the address to the picture gives each job different bytes, and a mix-up between two
  // jobs would show in the base64 comparison.
  auto fetch = [&](const std::string& url) -> std::optional<std::string> {
    fetched.push_back(url);
    if (url == "u2") return std::nullopt;
    return jpeg + url;
  };
  // Four jobs give three fetches and two events: u1 is stored and announced, u0 is never requested
  // because its path is cached, u2 yields nothing, and u3 must still be handled after that
  // failure.
  cloud_thumbnail_worker({{"/1.jpg", "u1"}, {"/cached.jpg", "u0"}, {"/2.jpg", "u2"}, {"/3.jpg", "u3"}}, app, tm, fetch);
  EXPECT_EQ(fetched, (std::vector<std::string>{"u1", "u2", "u3"}));
  auto events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  for (auto [i, path] : {std::pair{0, "/1.jpg"}, std::pair{1, "/3.jpg"}}) {
    auto payload = nlohmann::json::parse(events[i].second);
    EXPECT_EQ(events[i].first, "thumbnail:ready");
    EXPECT_EQ(payload["file_path"], path);
    EXPECT_EQ(payload["base64"], encode_base64(test::read_file(*cached_thumbnail(tm, path))));
  }
  // A failed fetch leaves no cache entry, so the path does not pass for cached later.
  EXPECT_FALSE(cached_thumbnail(tm, "/2.jpg"));
}

// The drive's thumbnails live in the cloud cache, a folder of the user's alone (one an earlier version
// left open to others is closed), and go with the drive's data.
TEST(CloudThumbnails, RemovingACloudSourceRemovesItsThumbnailsFromAPrivateCache) {
  CloudHarness h;
  h.setting(kBaiduHostKey, "https://pan.example");
  const auto cloud_dir = cloud_thumbnail_dir(h.dir / "thumbnails");
  std::filesystem::create_directories(cloud_dir);
  // The mode is set explicitly because the one create_directories gives depends on the umask.
  // Starting from 0755 means the 0700 found later can only come from the index run.
  ASSERT_EQ(::chmod(cloud_dir.c_str(), 0755), 0);
  // The drive's API and its thumbnail server, scripted.
  auto http = std::make_shared<http::FakeClient>([](const http::Request& r) {
    http::Response resp;
    resp.status = 200;
    // Any address that is not a list call counts as a thumbnail request and gets the picture. List
    // calls all get the same two files, whatever folder or start they ask for; the walk still
    // ends, as there is no folder to enter and the page is short.
    if (r.url.find("/api/list?") == std::string::npos) {
      resp.body = test::fake_thumbnail_jpeg();
      return resp;
    }
    nlohmann::json list = nlohmann::json::array();
    for (const char* name : {"a.jpg", "b.png"})
      list.push_back({{"server_filename", name},
                      {"path", std::string("/") + name},
                      {"size", 9},
                      {"isdir", 0},
                      {"server_mtime", 1700000000},
                      {"category", 3},
                      {"fs_id", 1},
                      {"thumbs", {{"url1", std::string("https://thumb.example/") + name}}}});
    resp.body = nlohmann::json{{"errno", 0}, {"list", list}}.dump();
    return resp;
  });
  set_cloud_http_client_for_testing(h.app, http);
  ASSERT_EQ(h.run_index("index_baidu_files", R"({"cookie":"BDUSS=x"})").json, "2");
  // Index runs return before their thumbnails are fetched, so the cache checks below would race
  // without this wait.
  ASSERT_TRUE(wait_for_background_jobs(30s));
  const ThumbnailManager cloud(cloud_dir), local(h.dir / "thumbnails");
  const std::string a = cloud_catalogue_path(kBaiduKeyMark, "/a.jpg"),
                    b = cloud_catalogue_path(kBaiduKeyMark, "/b.png");
  ASSERT_TRUE(cached_thumbnail(cloud, a));
  ASSERT_TRUE(cached_thumbnail(cloud, b));
  struct stat st {};
  ASSERT_EQ(::stat(cloud_dir.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(store_thumbnail_bytes(local, "/home/u/a.jpg", test::fake_thumbnail_jpeg()));

  EXPECT_EQ(h.call("remove_source_data", R"({"sourceName":"百度网盘","keepSource":true})").json, "2");
  EXPECT_FALSE(cached_thumbnail(cloud, a));
  EXPECT_FALSE(cached_thumbnail(cloud, b));
  EXPECT_TRUE(cached_thumbnail(local, "/home/u/a.jpg"));  // a local file's thumbnail stays
}

// Cloud rows written before the drives had a key space of their own move into it at start-up: ids,
// tags and thumbnails go with them, a path already taken keeps its row, and the next run finds them
// unchanged.
TEST(CloudKeys, RowsOfAnEarlierVersionMoveIntoTheirDrivesKeySpace) {
  FakeTree tree;
  tree.add_file("/相册/a.jpg");
  test::FakeBaidu fake(tree, "BDUSS=k");
  // Later steps need this harness to point at the fake, and the final run must send the same
  // cookie the fake was built with.
  CloudHarness h;
  h.setting(kBaiduHostKey, fake.base());
  const std::string ali_taken = cloud_catalogue_path(kAliKeyMark, "file-id-2");
  // Rows 1 to 3 should move and local row 4 should not. Row 6 would need the path that phone row 5
  // already holds, so both stay, and the result is 3. Row 1 has the size and time the fake drive
  // serves for its file; otherwise the last run would count it as changed.
  h.sql("INSERT INTO files (id, file_path, file_name, file_size, file_type, source, source_type, modified_at) VALUES "
        "(1, '/相册/a.jpg', 'a.jpg', 2048, 'image', '百度网盘', 'cloud', '2023-11-14 22:13:20'), "
        "(2, 'file-id-1', 'b.jpg', 1, 'image', '阿里云盘', 'cloud', '2024-01-01T00:00:00.000Z'), "
        "(3, 'dk/fid', 'c.txt', 1, 'document', '腾讯微云', 'cloud', '2024-01-01 00:00:00'), "
        "(4, '/home/u/x.jpg', 'x.jpg', 1, 'image', 'C盘', 'local', '2024-01-01 00:00:00'), "
        "(5, '" +
        ali_taken +
        "', 'p.jpg', 1, 'image', '手机-X', 'phone', '2024-01-01 00:00:00'), "
        "(6, 'file-id-2', 'q.jpg', 1, 'image', '阿里云盘', 'cloud', '2024-01-01T00:00:00.000Z');"
        "INSERT INTO file_tags (file_id, tag_id) SELECT 1, id FROM tags LIMIT 1;");
  // Loading first makes the move keep the names in memory in step as well as the table. The search
  // below must return the new path.
  name_memory_load(*h.db);  // the names in memory, before the move
  const auto cloud_dir = cloud_thumbnail_dir(h.dir / "thumbnails");
  const ThumbnailManager cloud(cloud_dir);
  // Thumbnails are looked up by catalogue path, so one stored under the old path would be lost
  // unless the move carries it along.
  ASSERT_TRUE(store_thumbnail_bytes(cloud, "/相册/a.jpg", test::fake_thumbnail_jpeg()));

  EXPECT_EQ(move_cloud_rows_to_their_key_space(*h.db, cloud_dir), 3u);
  EXPECT_EQ(h.sqlite("SELECT group_concat(id || '=' || file_path, ',') FROM (SELECT * FROM files ORDER BY id)"),
            "1=" + cloud_catalogue_path(kBaiduKeyMark, "/相册/a.jpg") +
                ",2=" + cloud_catalogue_path(kAliKeyMark, "file-id-1") + ",3=" +
                cloud_catalogue_path(kWeiyunKeyMark, "dk/fid") + ",4=/home/u/x.jpg,5=" + ali_taken + ",6=file-id-2");
  EXPECT_EQ(h.sqlite("SELECT COUNT(*) FROM file_tags WHERE file_id = 1"), "1");
  EXPECT_TRUE(cached_thumbnail(cloud, cloud_catalogue_path(kBaiduKeyMark, "/相册/a.jpg")));
  EXPECT_FALSE(cached_thumbnail(cloud, "/相册/a.jpg"));
  auto found = nlohmann::json::parse(h.call("search_files", R"({"query":"a.jpg"})").json)["results"];
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["file_path"], cloud_catalogue_path(kBaiduKeyMark, "/相册/a.jpg"));
  // A second pass moves nothing, even though row 6 still has its old path: its target is still
  // taken. Repeating the move at each start therefore changes no further rows.
  EXPECT_EQ(move_cloud_rows_to_their_key_space(*h.db, cloud_dir), 0u);

  // The drive's next run finds its row as it was: nothing to write, the row and its tag kept.
  EXPECT_EQ(h.run_index("index_baidu_files", R"({"cookie":"BDUSS=k"})").json, "0");
  // The id shows that the row was kept. Deleting and inserting it again could give a new id and
  // leave the tag pointing at nothing.
  EXPECT_EQ(h.sqlite("SELECT id FROM files WHERE source = '百度网盘'"), "1");
  EXPECT_EQ(h.sqlite("SELECT COUNT(*) FROM file_tags WHERE file_id = 1"), "1");
}

TEST(CloudThumbnails, BaiduFetchBoundsStatusReportAndAddressRule) {
  test::LoopbackServer server;
  // The number in the path plays two parts: below 400 it is the length of the body, from 400 on it
  // is the status. So /t/99 is a good reply of 99 bytes and /t/404 is an error.
  server.server().Get(R"(/t/(\d+))", [](const httplib::Request& q, httplib::Response& r) {
    int n = std::stoi(q.matches[1]);
    if (n >= 400) r.status = n;
    else r.set_content(std::string(static_cast<size_t>(n), 'j'), "image/jpeg");
  });
  BaiduClient client{http::make_curl_client(), server.base()};
  ReportCapture reports;
  // The lower bound lies between these two calls: 99 bytes are refused, 100 are accepted.
  EXPECT_FALSE(baidu_fetch_thumb(client, server.base() + "/t/99"));
  EXPECT_EQ(baidu_fetch_thumb(client, server.base() + "/t/100"), std::string(100, 'j'));
  EXPECT_FALSE(baidu_fetch_thumb(client, server.base() + "/t/404"));
  EXPECT_FALSE(baidu_fetch_thumb(client, "not an address"));
  // Only the HTTP error is reported. The short body and the malformed address are turned down
  // without a line.
  EXPECT_EQ(reports.reports(), std::vector<std::string>{"[baidu-thumb] CDN error 404 Not Found"});

  // Addresses from replies: https, or plain http only while the provider itself is a plain-http fake.
  EXPECT_FALSE(baidu_fetch_thumb(BaiduClient{http::make_curl_client(), "https://pan.example"}, server.base() + "/t/100"));
  EXPECT_TRUE(reply_address_allowed("https://thumb.example/x?y", "https://pan.example"));
  EXPECT_FALSE(reply_address_allowed("file:///etc/passwd", "http://127.0.0.1:1"));
}

// A TLS server whose certificate no system authority signed.
class SelfSignedServer {
 public:
  // Subject and issuer are the same name and the certificate is signed with its own key, which
  // makes it self-signed. Signing comes last because the signature covers the fields set before
  // it.
  SelfSignedServer() {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    // Validity starts a minute ago and lasts a day, so the dates give the client no reason to
    // refuse.
    X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 86400);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    X509_sign(cert_, key_, EVP_sha256());
    server_ = std::make_unique<httplib::SSLServer>(cert_, key_);
    // Were the certificate accepted, this body would be a usable quota reply and the command would
    // succeed, so the test cannot pass through some other failure. The counter records requests
    // that got past the handshake.
    server_->Get(".*", [this](const httplib::Request&, httplib::Response& r) {
      ++requests;
      r.set_content(R"({"errno":0,"total":1,"used":1})", "application/json");
    });
    // Binding before the thread starts fixes the port, so base() is valid once the constructor
    // returns. The constructor also waits until the server runs, since stopping one that is not
    // yet running has no effect and the join would then hang.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  ~SelfSignedServer() {
    // Stopping makes the listening call return, which lets the join finish; key and certificate
    // are released only after that.
    server_->stop();
    thread_.join();
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Atomic because the server's threads increment it while the test's thread reads it.
  std::atomic<int> requests{0};

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(CloudTls, UnknownAuthorityIsRefused) {
  SelfSignedServer tls;
  CloudHarness h;
  h.setting(kBaiduHostKey, tls.base());
  auto r = h.call("get_baidu_quota", R"({"cookie":"BDUSS=x"})");
  EXPECT_FALSE(r.ok);
  // Searching backwards from position 0 is a prefix test. The text after the prefix comes from the
  // HTTP library, so it is left open.
  EXPECT_EQ(r.json.rfind(R"("Baidu quota request failed: )", 0), 0u) << r.json;
  r = h.run_index("index_baidu_files", R"({"cookie":"BDUSS=x"})");
  EXPECT_EQ(r.json.rfind(R"("Baidu API request failed: )", 0), 0u) << r.json;
  EXPECT_NE(r.json.find("certificate"), std::string::npos) << r.json;
  // Neither command got a request through: the refusal happens in the handshake, before the cookie
  // is sent.
  EXPECT_EQ(tls.requests, 0);
}

TEST(CloudRegistry, EveryProviderIsUnknown) {
  CloudHarness h;
  // Even the names of drives that have commands of their own are unknown here, as those commands
  // do not go through this registry.
  for (const char* id : {"", "baidu", "aliyun"}) {
    std::string p = nlohmann::json(id).dump();
    EXPECT_EQ(h.call("authorize_cloud", R"({"providerId":)" + p + "}").json, R"("Unknown provider")");
    EXPECT_EQ(h.call("cloud_callback", R"({"providerId":)" + p + R"(,"code":"c"})").json, R"("Unknown provider")");
    EXPECT_EQ(h.call("list_cloud_files", R"({"providerId":)" + p + "}").json, R"("Unknown provider")");
    EXPECT_EQ(h.call("is_cloud_connected", R"({"providerId":)" + p + "}").json, R"("Unknown provider")");
  }
  // A manager on a folder that cannot be made is still usable.
  test::TempDir dir;
  // A regular file stands where a parent folder is needed, so creating the token folder must fail.
  // The constructor has to survive that, and the call then fails with the ordinary command error.
  test::write_file(dir / "file", "x");
  CloudManager m(dir / "file" / "cloud_tokens");
  EXPECT_THROW(m.is_connected("x"), CommandError);
}

}  // namespace
}  // namespace kolvanet
