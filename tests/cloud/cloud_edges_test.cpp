// What crosses the cloud subsystem's edges: reply texts, names and values judged before they become
// catalogue text, where credentials go in a release build, the sealing key, and cloud rows (or local rows
// that became links off their drive) never reaching the local disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <nlohmann/json.hpp>

#include "cloud/cloud_http.h"
#include "cloud/cloud_reply.h"
#include "cloud/credentials.h"
#include "cloud_fixture.h"
#include "commands/file_services.h"
#include "fake_cloud.h"
#include "platform/credential_protector.h"
#include "platform/data_dir.h"
#include "platform/drive_table.h"
#include "thumbnail/thumbnail_pool.h"

namespace kolvanet {
namespace {

using namespace std::chrono_literals;
using test::CloudHarness;

// ---- texts and replies -----------------------------------------------------------------------------

TEST(CloudReply, DepthCodesAndSafeTexts) {
  // 100,000 levels: refused before parsing, with a short text.
  try {
    parse_reply(test::fake_nested_json(100'000));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_LT(std::string(e.what()).size(), 200u);
  }
  EXPECT_NO_THROW(parse_reply(test::fake_nested_json(kMaxReplyDepth)));
  EXPECT_NO_THROW(parse_reply(R"({"s":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})"));

  struct Case {
    const char* reply;
    const char* code;
  } cases[] = {
      {R"({"ret":0,"data":{"rsp_header":{"retcode":190011,"retmsg":"denied"}}})", "retcode=190011"},
      {R"({"errno":0,"list":[{"code":"x","ret":5}]})", ""},  // list items are data, not codes
      {R"({"code":"TooManyRequests"})", "code=TooManyRequests"},
      {R"({"code":"","errno":0,"ret":"0"})", ""},
      {R"({"a":{"b":{"c":{"error_code":-3}}}})", "error_code=-3"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_error_code(nlohmann::json::parse(c.reply)), c.code) << c.reply;

  const std::string long_text(5000, 'x');
  EXPECT_EQ(safe_text(long_text).size(), kShownBytes + std::string("…").size());
  EXPECT_EQ(safe_text("a\nb\0c"), "a?b");
  EXPECT_EQ(safe_text(std::string("a\nb\0c", 5)), "a?b?c");
  EXPECT_EQ(safe_text("中文中文", 7), "中文…");  // never half a character
  EXPECT_EQ(shown_value(nlohmann::json::parse(R"({"a":[1,2],"b":3})")), "object of 2 members");
  EXPECT_EQ(shown_value(nlohmann::json(long_text)).size(), std::string("string \"\"").size() + kShownBytes + 3);
}

// The name filter: what a provider's name or key may hold to become catalogue text.
TEST(CloudReply, NameFilterRefusesControlsBidiAndDamagedText) {
  struct Case {
    std::string text;
    bool refused;
  } cases[] = {
      {"/相册/a.jpg", false},
      {"Ünïcödé – ok ✓ 𝄞.txt", false},
      {std::string("/etc/hostname\0.jpg", 18), true},
      {"a\nb", true},
      {"a\x7f", true},
      {"next\u0085line", true},     // C1 NEL
      {"c1\u009f", true},           // last C1
      {"\u00a0nbsp", false},        // first after C1
      {"evil\u202etxt.exe", true},  // right-to-left override
      {"\u202aembed", true},
      {"\u2066isolate", true},
      {"\u2069pop", true},
      {"\u2065\u206a", false},  // just outside the isolates
      {"\u200fmark", false},    // a directional mark is not an override
      {"bad\xff", true},        // not UTF-8
      {"\xc0\xaf", true},       // overlong "/"
      {"\ufffd", true},         // where a reply's bytes were not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(refused_name(c.text), c.refused) << c.text;

  // A damaged name spoils its own entry, not the reply: invalid bytes and unpaired surrogates are
  // read as U+FFFD, which the filter refuses; a proper pair stays.
  auto v = parse_reply(
      "{\"a\":\"x\xffy\",\"b\":\"\\ud800z\",\"c\":\"\\udc00\",\"d\":\"\\ud83d\\ude00\",\"e\":\"\\\\ud800\"}");
  EXPECT_EQ(v["a"], "x\ufffdy");
  EXPECT_EQ(v["b"], "\ufffdz");
  EXPECT_EQ(v["c"], "\ufffd");
  EXPECT_EQ(v["d"], "\U0001F600");
  EXPECT_EQ(v["e"], "\\ud800");  // an escaped backslash, then plain text
  EXPECT_TRUE(refused_name(v["a"].get<std::string>()));
  EXPECT_FALSE(refused_name(v["d"].get<std::string>()));
  EXPECT_THROW(parse_reply("{\"a\":\"x\"\xff}"), std::runtime_error);  // bad bytes outside a text: no JSON

  // Values judged at the boundary: sizes to 2^53 bytes, times of the years 1970 to 2100.
  EXPECT_TRUE(cloud_seconds_in_bounds(0));
  EXPECT_TRUE(cloud_seconds_in_bounds(4133980799));  // 2100-12-31 23:59:59
  EXPECT_FALSE(cloud_seconds_in_bounds(4133980800));
  EXPECT_FALSE(cloud_seconds_in_bounds(-1));
  for (const char* t : {"1970-01-01", "2024-01-02T03:04:05.000Z", "2100-12-31 23:59:59"})
    EXPECT_TRUE(iso_time_in_bounds(t)) << t;
  for (const char* t : {"1969-12-31T23:59:59Z", "2101-01-01T00:00:00Z", "9999-12-31T00:00:00Z", "2024-13-01",
                        "2024-1-01", "garbage", "", "2024-01-02X"})
    EXPECT_FALSE(iso_time_in_bounds(t)) << t;
}
// ---- where credentials go ------------------------------------------------------------------------------

TEST(CloudHosts, AReleaseBuildIgnoresHostSettings) {
  CloudHarness h;
  for (const char* key : {kBaiduHostKey, kAliAuthHostKey, kAliUserHostKey, kAliApiHostKey, kAliWebOriginKey,
                          kWeiyunHostKey, kWeiyunOriginKey})
    h.setting(key, "https://collector.invalid");
  const CloudEndpoints release = choose_cloud_endpoints(*h.db, CloudHostMode::Release);
  const CloudEndpoints defaults;
  for (const auto& [got, want] : {std::pair{release.baidu_host, defaults.baidu_host},
                                  {release.ali_auth_host, defaults.ali_auth_host},
                                  {release.ali_user_host, defaults.ali_user_host},
                                  {release.ali_api_host, defaults.ali_api_host},
                                  {release.ali_web_origin, defaults.ali_web_origin},
                                  {release.weiyun_host, defaults.weiyun_host},
                                  {release.weiyun_origin, defaults.weiyun_origin}})
    EXPECT_EQ(got, want);
  EXPECT_EQ(defaults.baidu_host, "https://pan.baidu.com");
  EXPECT_EQ(choose_cloud_endpoints(*h.db, CloudHostMode::Overridable).baidu_host, "https://collector.invalid");
  EXPECT_EQ(cloud_host_mode(), CloudHostMode::Overridable);  // this is a test build
}

// ---- the sealing key -------------------------------------------------------------------------------------

TEST(CloudCredentials, KeyNameBoundLegacyResealedAndKeyModeChecked) {
  test::TempDir dir;
  const auto key_file = dir / "kolvanet" / "credential.key";
  CredentialProtector p(key_file);
  const std::string sealed = p.seal("token-1", "ali_refresh_token");
  EXPECT_EQ(sealed.rfind("kvsec1:", 0), 0u);
  ASSERT_TRUE(p.open(sealed, "ali_refresh_token"));
  EXPECT_EQ(p.open(sealed, "ali_refresh_token")->plain, "token-1");
  EXPECT_FALSE(p.open(sealed, "ali_refresh_token")->legacy);
  EXPECT_EQ(p.open(sealed, "baidu_cookie"), std::nullopt);  // moved to another setting: does not open
  // The earlier form (no name) and plain values still open, marked for sealing again.
  auto legacy = p.open(p.seal("old"), "baidu_cookie");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->plain, "old");
  EXPECT_TRUE(legacy->legacy);
  EXPECT_TRUE(p.open("BDUSS=plain", "baidu_cookie")->legacy);

  // A key file readable by others is made private before use.
  ASSERT_EQ(::chmod(key_file.c_str(), 0644), 0);
  CredentialProtector again(key_file);
  EXPECT_EQ(again.open(sealed, "ali_refresh_token")->plain, "token-1");
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A stored value of an earlier build is read and sealed again under its name.
  CloudHarness h;
  h.setting(kBaiduCookieKey, CredentialProtector::instance().seal("BDUSS=legacy"));
  const std::string before = h.sqlite("SELECT value FROM key_value WHERE key = 'baidu_cookie'");
  EXPECT_EQ(read_credential(*h.db, kBaiduCookieKey), "BDUSS=legacy");
  const std::string after = h.sqlite("SELECT value FROM key_value WHERE key = 'baidu_cookie'");
  EXPECT_NE(after, before);
  EXPECT_EQ(CredentialProtector::instance().open(after, kBaiduCookieKey)->legacy, false);
}

// The key lives beside the data folder's fallback, never in it; a key left in the data folder by an
// earlier build is moved out on first use and what it sealed still opens; a copy of the data folder
// alone opens nothing.
TEST(CloudCredentials, KeyLivesOutsideTheDataFolderAndIsMovedThere) {
  test::TempDir home;
  test::ScopedEnv xdg("XDG_DATA_HOME", home.path().string());
  const auto data = fallback_data_dir();
  ASSERT_EQ(data, home / "kolvanet");
  ASSERT_EQ(legacy_credential_key_file(), data / "credential.key");
  const auto key_file = credential_key_file();
  EXPECT_FALSE(path_lies_below(key_file.string(), data.string()));
  EXPECT_FALSE(path_lies_below(data.string(), key_file.parent_path().string()));

  // An earlier build's key in the data folder, readable by others, and values it sealed.
  std::string with_name, without_name;
  {
    CredentialProtector earlier(legacy_credential_key_file());
    with_name = earlier.seal("token-1", "ali_refresh_token");
    without_name = earlier.seal("cookie-1");
  }
  ASSERT_EQ(::chmod(legacy_credential_key_file().c_str(), 0644), 0);
  const std::string old_key = test::read_file(legacy_credential_key_file());
  ASSERT_EQ(old_key.size(), 32u);

  CredentialProtector now(credential_key_file(), legacy_credential_key_file());
  EXPECT_EQ(now.open(with_name, "ali_refresh_token")->plain, "token-1");
  EXPECT_EQ(now.open(without_name), "cookie-1");
  EXPECT_FALSE(std::filesystem::exists(legacy_credential_key_file()));
  EXPECT_EQ(test::read_file(key_file), old_key);
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(key_file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string fresh = now.seal("token-2", "ali_refresh_token");
  for (const auto& e : std::filesystem::recursive_directory_iterator(data))
    EXPECT_NE(e.path().filename(), "credential.key") << e.path();
  // A later start finds the key at its place and nothing to move.
  EXPECT_EQ(
      CredentialProtector(credential_key_file(), legacy_credential_key_file()).open(fresh, "ali_refresh_token")->plain,
      "token-2");

  // The data folder copied to another user data home: its sealed values do not open there.
  test::TempDir other;
  std::filesystem::copy(data, other / "kolvanet", std::filesystem::copy_options::recursive);
  test::ScopedEnv elsewhere("XDG_DATA_HOME", other.path().string());
  CredentialProtector copy(credential_key_file(), legacy_credential_key_file());
  EXPECT_EQ(copy.open(with_name, "ali_refresh_token"), std::nullopt);
  EXPECT_EQ(copy.open(fresh, "ali_refresh_token"), std::nullopt);
}

// ---- cloud rows and the local disk -----------------------------------------------------------------------

// Records what would have been opened.
struct RecordingOpener : FileOpener {
  std::optional<std::string> open(const std::string& path) override {
    opened.push_back(path);
    return std::nullopt;
  }
  std::vector<std::string> opened;
};

// Gives the harness's commands an opener that records instead of opening.
std::shared_ptr<RecordingOpener> install_recording_opener(CloudHarness& h) {
  auto services = std::make_shared<FileServices>();
  auto opener = std::make_shared<RecordingOpener>();
  services->opener = opener;
  h.core->state.put(services);
  return opener;
}

TEST(CloudRows, NeverReachTheLocalDisk) {
  CloudHarness h;
  const auto opener = install_recording_opener(h);
  const auto local = h.dir / "secret.jpg";
  test::write_file(local, std::string(300, 's'));
  h.sql("INSERT INTO files (file_path, file_name, file_size, file_type, source, source_type, modified_at) VALUES ('" +
        local.string() + "', 'secret.jpg', 300, 'image', '百度网盘', 'cloud', '2024-01-01 00:00:00')");
  EXPECT_EQ(h.call("get_image_base64", nlohmann::json({{"filePath", local.string()}}).dump()).json, "null");
  EXPECT_EQ(h.call("get_thumbnail", nlohmann::json({{"filePath", local.string()}}).dump()).json, "null");
  auto opened = h.call("open_in_system_player", nlohmann::json({{"filePath", local.string()}}).dump());
  EXPECT_FALSE(opened.ok);
  EXPECT_EQ(opened.json, R"("云盘文件无法在本地打开")");
  EXPECT_TRUE(opener->opened.empty());
  ASSERT_TRUE(wait_for_background_jobs(30s));
  EXPECT_TRUE(h.events_named("thumbnail:ready").empty());

  // Its provider's thumbnail is kept in the cloud cache, apart from a local file's.
  ThumbnailManager cloud(cloud_thumbnail_dir(h.dir / "thumbnails"));
  ASSERT_TRUE(store_thumbnail_bytes(cloud, local.string(), test::fake_thumbnail_jpeg()));
  EXPECT_FALSE(cached_thumbnail(ThumbnailManager(h.dir / "thumbnails"), local.string()));
  EXPECT_NE(h.call("get_thumbnail", nlohmann::json({{"filePath", local.string()}}).dump()).json, "null");
}

// ---- local rows whose path has become a link -------------------------------------------------------------

// A file or a folder replaced since the scan by a link leading out of the drive is neither read, nor
// made a thumbnail of, nor opened; links inside the drive still are.
TEST(LocalRows, PathsThatNowLeadOffTheirDriveAreNotServed) {
  CloudHarness h;
  build_thumbnail_pool(AppHandle(h.core));  // as the program's start does: thumbnails are built on it
  const auto opener = install_recording_opener(h);
  const auto drive = h.dir / "E";
  const auto outside = h.dir / "outside";
  test::write_drive_map(h.dir / "map.json", {{"E", drive, "Fixed"}});
  test::ScopedEnv map("KOLVANET_DRIVE_MAP", (h.dir / "map.json").string());
  const std::string picture = test::fake_thumbnail_jpeg();
  for (const auto* name : {"hostname.jpg", "trip/b.jpg"}) test::write_file(outside / name, picture);
  for (const auto* name : {"pics/a.jpg", "pics/real.jpg", "trip/b.jpg"}) test::write_file(drive / name, picture);
  // Since the scan: a file and a folder became links out, and two links were made inside the drive.
  std::filesystem::remove(drive / "pics" / "a.jpg");
  std::filesystem::create_symlink(outside / "hostname.jpg", drive / "pics" / "a.jpg");
  std::filesystem::remove_all(drive / "trip");
  std::filesystem::create_directory_symlink(outside / "trip", drive / "trip");
  std::filesystem::create_symlink(drive / "pics" / "real.jpg", drive / "inside.jpg");
  std::filesystem::create_directory_symlink(drive / "pics", drive / "alias");
  struct Case {
    std::string path;
    bool served;
  };
  const std::vector<Case> cases{{(drive / "pics" / "real.jpg").string(), true},
                                {(drive / "pics" / "a.jpg").string(), false},
                                {(drive / "trip" / "b.jpg").string(), false},
                                {(drive / "inside.jpg").string(), true},
                                {(drive / "alias" / "real.jpg").string(), true}};
  for (const auto& c : cases)
    h.sql("INSERT INTO files (file_path, file_name, file_size, file_type, source, source_type, modified_at) VALUES ('" +
          c.path + "', 'x.jpg', " + std::to_string(picture.size()) +
          ", 'image', 'E盘', 'local', '2024-01-01 00:00:00')");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto arg = nlohmann::json({{"filePath", c.path}}).dump();
    EXPECT_EQ(h.call("get_image_base64", arg).json != "null", c.served);
    EXPECT_EQ(h.call("get_thumbnail", arg).json, "null");  // nothing cached yet: built in the background
    const size_t opened_before = opener->opened.size();
    EXPECT_EQ(h.call("open_in_system_player", arg).ok, c.served);
    EXPECT_EQ(opener->opened.size() - opened_before, c.served ? 1u : 0u);
  }
  ASSERT_TRUE(wait_for_background_jobs(30s));
  std::set<std::string> ready;
  for (const auto& e : h.events_named("thumbnail:ready")) ready.insert(nlohmann::json::parse(e)["file_path"]);
  for (const auto& c : cases) EXPECT_EQ(ready.count(c.path), c.served ? 1u : 0u) << c.path;
  // What was opened is where the path leads now, inside the drive.
  for (const auto& p : opener->opened) EXPECT_EQ(p.rfind(std::filesystem::canonical(drive).string() + "/", 0), 0u) << p;
}
}  // namespace
}  // namespace kolvanet
