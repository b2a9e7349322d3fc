// Hostile and unusual replies of the three drives: every failure leaves the catalogue's rows intact
// and ends the run (no crash, no endless run), throttling is waited out, and runs go on in the
// background while other commands are answered. (Texts, credentials and the local disk:
// cloud_edges_test.cpp.)
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "cloud/cloud_http.h"
#include "cloud/cloud_run.h"
#include "cloud/credentials.h"
#include "cloud_fixture.h"
#include "db/settings.h"
#include "fake_cloud.h"
#include "platform/http_fake.h"

namespace kolvanet {
namespace {

using namespace std::chrono_literals;
using test::CloudHarness;
using test::FakeAliyun;
using test::FakeBaidu;
using test::FakeThrottle;
using test::FakeTree;
using test::FakeWeiyun;
using Interceptor = test::FakeHttpServer::Interceptor;

const std::string kBaiduCookie = "BDUSS=fault-session";
const std::string kWeiyunCookie = "wyctoken=1; p_skey=k; uin=o1";

// Small bounds so that endless replies end quickly.
CloudLimits test_limits() {
  CloudLimits l;
  l.pages_per_folder = 20;
  l.entries_per_run = 100'000;
  l.deadline = 6h;
  l.retries = 4;
  return l;
}

// Counts every request that reaches the fake while the fault is on.
Interceptor counted(Interceptor inner, std::shared_ptr<std::atomic<int>> n) {
  return [inner, n](const httplib::Request& q, httplib::Response& r) {
    ++*n;
    return inner && inner(q, r);
  };
}

void json_reply(httplib::Response& r, const nlohmann::json& v, int status = 200) {
  r.status = status;
  r.set_content(v.dump(), "application/json");
}
void raw_reply(httplib::Response& r, const std::string& body) { r.set_content(body, "application/json"); }

// ---- throttling ------------------------------------------------------------------------------------

TEST(CloudPace, ThrottlingIsRetriedWithRetryAfterBackoffAndPace) {
  test::VirtualTime vt;
  CloudLimits limits = test_limits();
  int calls = 0;
  std::vector<std::pair<int, std::string>> script = {{429, "3"}, {503, ""}, {429, "x"}, {200, ""}};
  http::FakeClient http([&](const http::Request&) {
    http::Response r;
    auto [status, after] = script[std::min<size_t>(calls++, script.size() - 1)];
    r.status = status;
    if (!after.empty()) r.headers.emplace_back("retry-after", after);
    return r;
  });
  CloudPace pace(250ms, CloudRunEnvironment{vt.time(), limits});
  EXPECT_EQ(pace.perform(http, cloud_request("GET", "http://127.0.0.1:1/x")).status, 200);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(pace.retries_done(), 3u);
  // Retry-After 3 s, then backoff 2 s × 0.75 (jitter 0.5), then 4 s × 0.75 ("x" is no delay).
  EXPECT_EQ(vt.slept_ms(), 3000 + 1500 + 3000);

  // Two requests in a row keep the pace (the clock stood still meanwhile).
  script = {{200, ""}};
  vt.advance(1s);
  const int64_t before = vt.slept_ms();
  pace.perform(http, cloud_request("GET", "http://127.0.0.1:1/x"));
  pace.perform(http, cloud_request("GET", "http://127.0.0.1:1/x"));
  EXPECT_EQ(vt.slept_ms() - before, 250);

  // Always throttled: the last answer is handed back after the retries, for the caller to fail on.
  script = {{429, "1"}};
  calls = 0;
  EXPECT_EQ(pace.perform(http, cloud_request("GET", "http://127.0.0.1:1/x")).status, 429);
  EXPECT_EQ(calls, 1 + static_cast<int>(limits.retries));

  // Past the deadline nothing more is sent.
  vt.advance(limits.deadline + 1s);
  calls = 0;
  EXPECT_THROW(pace.perform(http, cloud_request("GET", "http://127.0.0.1:1/x")), CloudBoundReached);
  EXPECT_EQ(calls, 0);
}

// ---- one table per provider -----------------------------------------------------------------------

// What a case expects of the run. Stopped: the user removed the drive's data while it went.
enum class Expect { Failed, Incomplete, Complete, Stopped };

struct FaultCase {
  const char* name;
  std::function<Interceptor()> fault;
  Expect expect;
  const char* text = "";  // a part of the run's failure text (Failed) or first failure
  CloudLimits limits = test_limits();
  // What the case checks beyond the common end: rows it changed or kept, requests it made.
  std::function<void(CloudHarness&)> check = {};
  // What the user does while the run goes, at the walk's last listing request (a removal).
  std::function<void(CloudHarness&)> during = {};
};

FaultCase checking(FaultCase c, std::function<void(CloudHarness&)> check) {
  c.check = std::move(check);
  return c;
}

// A case in which the user removes the drive's data (by `command` with `args`) while the run goes: the
// run ends as stopped, and no row, credential or scan time of it lands afterwards.
FaultCase removed_during_run(const char* name, const char* command, std::string args, std::string source,
                             std::string credential, bool keeps_scan_time) {
  FaultCase c{name, [] { return Interceptor(); }, Expect::Stopped, kCloudRunStoppedText};
  c.during = [command, args](CloudHarness& h) {
    h.sql("UPDATE key_value SET value = 'before' WHERE key LIKE 'last_scan_%'");
    ASSERT_TRUE(h.call(command, args).ok) << command;
  };
  c.check = [source, credential, keeps_scan_time](CloudHarness& h) {
    EXPECT_EQ(h.sqlite("SELECT COUNT(*) FROM files WHERE source = '" + source + "'"), "0");
    EXPECT_EQ(h.sqlite("SELECT COUNT(*) FROM key_value WHERE key = '" + credential + "'"), "0");
    EXPECT_EQ(h.sqlite("SELECT COUNT(*) FROM key_value WHERE key = 'last_scan_" + source + "' AND value <> 'before'"),
              "0");
    EXPECT_EQ(h.sqlite("SELECT COUNT(*) FROM key_value WHERE key = 'last_scan_" + source + "'"),
              keeps_scan_time ? "1" : "0");
  };
  return c;
}

// The three removals a user can make while a drive's run goes.
std::vector<FaultCase> removals_during_run(const std::string& source, const std::string& credential) {
  const std::string keep = nlohmann::json({{"sourceName", source}, {"keepSource", true}}).dump();
  const std::string drop = nlohmann::json({{"sourceName", source}, {"keepSource", false}}).dump();
  return {removed_during_run("删除全部数据 while the run goes", "delete_all_data", "{}", source, credential, false),
          removed_during_run("the source removed while the run goes", "remove_source_data", drop, source, credential,
                             false),
          removed_during_run("the source's data cleared while the run goes", "remove_source_data", keep, source,
                             credential, true)};
}

// Cases in which one entry (of `key`) is served patched: it is left out and counted, its old row (`name`,
// showing `row`: name, size and time) and every row of its folder stay, and a file new in the folder
// (added by `add_new`) is written.
auto entry_left_out(test::FakeReplyPatches& patches, std::string key, std::string name, std::string row,
                    std::function<void()> add_new) {
  return [&patches, key, name, row, add_new](const char* title, nlohmann::json patch, std::string raw_from = "",
                                             std::string raw_to = "") {
    return checking({title,
                     [&patches, key, patch, raw_from, raw_to, add_new] {
                       patches.patch(key, patch);
                       if (!raw_from.empty()) patches.replace(raw_from, raw_to);
                       add_new();
                       return Interceptor();
                     },
                     Expect::Incomplete},
                    [name, row](CloudHarness& h) {
                      EXPECT_EQ(h.sqlite("SELECT file_name || '|' || file_size || '|' || modified_at FROM files WHERE "
                                         "file_name = '" +
                                         name + "'"),
                                row);
                      EXPECT_EQ(h.sqlite("SELECT COUNT(*) FROM files WHERE file_name = 'new.txt'"), "1");
                      EXPECT_EQ(h.sqlite(
                                    "SELECT COUNT(*) FROM files WHERE file_size > 9007199254740992 OR file_size < 0"),
                                "0");
                      EXPECT_GE(h.last_done()["skipped_entries"].get<int>(), 1);
                    });
  };
}

// The interceptor of a case: its fault, and the user's action once, at the request `last` picks.
Interceptor with_action(CloudHarness& h, const FaultCase& c, std::function<bool(const httplib::Request&)> last) {
  Interceptor fault = c.fault();
  if (!c.during) return fault;
  auto done = std::make_shared<std::once_flag>();
  return [&h, &c, fault, last, done](const httplib::Request& q, httplib::Response& r) {
    if (last(q)) std::call_once(*done, [&] { c.during(h); });
    return fault && fault(q, r);
  };
}

// Checks a run's end: the run's own outcome, the victim's row (deleted only by a complete run), and
// the request count within its bound.
void check_run(CloudHarness& h, const test::Reply& r, const FaultCase& c, const std::string& source, bool victim_kept) {
  const Expect expect = c.expect;
  if (expect == Expect::Failed) {
    EXPECT_NE(r.json.find(c.text), std::string::npos) << r.json;
  }
  auto done = h.last_done();
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done["source"], source);
  switch (expect) {
    case Expect::Failed:
      EXPECT_FALSE(r.ok) << r.json;
      EXPECT_FALSE(done["complete"].get<bool>());
      break;
    case Expect::Incomplete:
      EXPECT_TRUE(r.ok) << r.json;
      EXPECT_FALSE(done["complete"].get<bool>());
      EXPECT_GT(done["failed_folders"].get<uint64_t>(), 0u);
      EXPECT_NE(done["phase"].get<std::string>().find("未被删除"), std::string::npos);
      break;
    case Expect::Complete:
      EXPECT_TRUE(r.ok) << r.json;
      EXPECT_TRUE(done["complete"].get<bool>());
      EXPECT_EQ(done["phase"], "索引完成");
      break;
    case Expect::Stopped:
      EXPECT_FALSE(r.ok) << r.json;
      EXPECT_NE(r.json.find(kCloudRunStoppedText), std::string::npos) << r.json;
      EXPECT_FALSE(done["complete"].get<bool>());
      break;
  }
  // The page says "索引完成" only for a complete listing.
  EXPECT_EQ(done["phase"] == "索引完成", expect == Expect::Complete);
  if (expect != Expect::Stopped) {
    EXPECT_EQ(victim_kept, expect != Expect::Complete);
  }
  if (c.check) c.check(h);
}

// Pages of 500 new Baidu entries for every start offset of one folder.
Interceptor baidu_endless(const std::string& dir, bool identical) {
  return [dir, identical](const httplib::Request& q, httplib::Response& r) {
    if (q.path != "/api/list" || q.get_param_value("dir") != dir) return false;
    const std::string start = identical ? "0" : q.get_param_value("start");
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < 500; ++i)
      list.push_back({{"server_filename", "g.txt"}, {"path", dir + "/gen_" + start + "_" + std::to_string(i) + ".txt"},
                      {"size", 1}, {"isdir", 0}, {"server_mtime", 1700000000}, {"category", 4}, {"fs_id", i}});
    json_reply(r, {{"errno", 0}, {"list", list}});
    return true;
  };
}

// The catalogue path of a Baidu path, as an SQL text.
std::string baidu_key(const std::string& path) { return "'" + cloud_catalogue_path(kBaiduKeyMark, path) + "'"; }

TEST(CloudFaults, BaiduRowsSurviveEveryFailureAndRunsEnd) {
  FakeTree tree;
  for (int i = 0; i < 250; ++i) tree.add_file("/big/f" + std::to_string(i) + ".txt");
  tree.add_file("/big/victim.txt");
  for (int i = 0; i < 150; ++i) tree.add_file("/small/s" + std::to_string(i) + ".txt");
  tree.add_file("/top.txt");
  constexpr int kFiles = 402;
  FakeBaidu fake(tree, kBaiduCookie);
  auto throttle = std::make_shared<FakeThrottle>("/api/list", 3);
  auto patched = entry_left_out(fake.patches, "/big/f3.txt", "f3.txt", "f3.txt|2048|2023-11-14 22:13:20",
                                [&fake] { fake.edit([](FakeTree& t) { t.add_file("/big/new.txt"); }); });
  std::vector<FaultCase> cases = {
      {"100,000-deep nesting in a folder's reply",
       [] {
         return [](const httplib::Request& q, httplib::Response& r) {
           if (q.get_param_value("dir") != "/big") return false;
           raw_reply(r, test::fake_nested_json(100'000));
           return true;
         };
       },
       Expect::Incomplete},
      {"a listing without its list",
       [] {
         return [](const httplib::Request& q, httplib::Response& r) {
           if (q.get_param_value("dir") != "/big") return false;
           json_reply(r, {{"errno", 0}});
           return true;
         };
       },
       Expect::Incomplete},
      {"pages that never run short", [] { return baidu_endless("/big", false); }, Expect::Incomplete},
      {"the same page again and again", [] { return baidu_endless("/big", true); }, Expect::Incomplete},
      {"a refused root (errno in a 200)",
       [] {
         return [](const httplib::Request& q, httplib::Response& r) {
           if (q.get_param_value("dir") != "/") return false;
           json_reply(r, {{"errno", -6}, {"guid_info", std::string(100000, 'g')}});
           return true;
         };
       },
       Expect::Failed, "Baidu API error -6: ggg"},
      {"throttled for three calls, then answered", [throttle] { return throttle->interceptor(); }, Expect::Complete},
      // A server that pages by 100 whatever is asked: each page is asked from the entries received; a
      // short page whose end would remove a row (the victim) is confirmed by an empty one at the next
      // offset, and a short page that removes nothing ends its folder without another request.
      checking({"pages of 100 where 500 were asked",
                [&fake] {
                  fake.patches.page_size(100);
                  return Interceptor();
                },
                Expect::Complete},
               [&fake](CloudHarness& h) {
                 EXPECT_EQ(fake.starts("/big"), (std::vector<uint64_t>{0, 100, 200, 250}));
                 EXPECT_EQ(fake.starts("/small"), (std::vector<uint64_t>{0, 100}));
                 EXPECT_EQ(fake.starts("/"), std::vector<uint64_t>{0});
                 EXPECT_EQ(h.sqlite("SELECT COUNT(*) FROM files"), std::to_string(kFiles - 1));
               }),
      // The server's pages run short before the folder's end (a file of /small gone, /big paged by 100):
      // the next offset brings more, so the folder goes on; nothing of it is lost.
      checking({"a short page that is not the end",
                [&fake] {
                  fake.patches.page_size(100);
                  fake.edit([](FakeTree& t) { t.remove("/small/s0.txt"); });
                  return Interceptor();
                },
                Expect::Complete},
               [&fake](CloudHarness& h) {
                 EXPECT_EQ(fake.starts("/small"), (std::vector<uint64_t>{0, 100, 149}));
                 EXPECT_EQ(h.sqlite("SELECT COUNT(*) FROM files WHERE file_path LIKE " + baidu_key("/small/") +
                                    " || '%'"),
                           "149");
                 fake.edit([](FakeTree& t) { t.add_file("/small/s0.txt"); });
               }),
      patched("a size of 2^63 − 1 bytes", {{"size", INT64_MAX}}),
      patched("a size of 2^64 − 1 bytes", {{"size", UINT64_MAX}}),
      patched("a size of 2^53 + 1 bytes", {{"size", (uint64_t{1} << 53) + 1}}),
      patched("a time past 2100", {{"server_mtime", 4133980800LL}}),
      patched("a time before 1970", {{"server_mtime", -1}}),
      patched("a name that is not UTF-8", {{"server_filename", "@BAD@"}}, "@BAD@", "f\xff.txt"),
      patched("a name with a C1 control", {{"server_filename", "f\u0085.txt"}}),
      patched("a path with a right-to-left override", {{"path", "/big/\u202etxt.exe"}}),
      patched("a file number that is no number", {{"fs_id", "x"}}),
      patched("a member missing", {{"isdir", "<drop>"}}),
      // A drive path that is also a local path: the row lives in the drive's key space, so a local
      // scan of that path still stores its own row, and each is found by its own path.
      checking({"a local path in the listing",
                [&fake] {
                  fake.edit([](FakeTree& t) { t.add_file("/media/me/E/c.jpg"); });
                  return Interceptor();
                },
                Expect::Complete},
               [&fake](CloudHarness& h) {
                 h.sql("INSERT OR IGNORE INTO files (file_path, file_name, file_size, file_type, source, source_type, "
                       "modified_at) VALUES ('/media/me/E/c.jpg', 'c.jpg', 7, 'image', 'E盘', 'local', '2024-01-01 "
                       "00:00:00')");
                 EXPECT_EQ(h.sqlite("SELECT source FROM files WHERE file_path = '/media/me/E/c.jpg'"), "E盘");
                 EXPECT_EQ(h.sqlite("SELECT source FROM files WHERE file_path = " + baidu_key("/media/me/E/c.jpg")),
                           "百度网盘");
                 auto detail =
                     nlohmann::json::parse(h.call("get_file_detail", R"({"filePath":"/media/me/E/c.jpg"})").json);
                 EXPECT_EQ(detail["source"], "E盘");
                 fake.edit([](FakeTree& t) { t.remove("/media"); });
               }),
  };
  for (auto& c : removals_during_run("百度网盘", "baidu_cookie")) cases.push_back(c);
  {
    // The entry cap and the deadline end a run of a drive that keeps growing.
    FaultCase capped{"the entry cap", [] { return baidu_endless("/big", false); }, Expect::Incomplete};
    capped.limits.entries_per_run = 2000;
    cases.push_back(capped);
    FaultCase late{"the deadline",
                   [] { return baidu_endless("/big", false); }, Expect::Incomplete};
    late.limits.deadline = 1s;  // the pace of 200 ms a request passes it after a few pages
    cases.push_back(late);
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudHarness h;
    h.setting(kBaiduHostKey, fake.base());
    fake.intercept(nullptr);
    fake.patches.clear();
    fake.edit([](FakeTree& t) {
      t.add_file("/big/victim.txt");
      t.remove("/big/new.txt");
    });
    ASSERT_EQ(h.run_index("index_baidu_files", nlohmann::json({{"cookie", kBaiduCookie}}).dump()).json,
              std::to_string(kFiles));
    fake.edit([](FakeTree& t) { t.remove("/big/victim.txt"); });
    fake.forget_starts();
    h.set_limits(c.limits);
    auto requests = std::make_shared<std::atomic<int>>(0);
    fake.intercept(
        counted(with_action(h, c, [](const httplib::Request& q) { return q.get_param_value("dir") == "/small"; }),
                requests));
    auto r = h.run_index("index_baidu_files", nlohmann::json({{"cookie", kBaiduCookie}}).dump());
    fake.intercept(nullptr);
    const bool kept = h.sqlite("SELECT COUNT(*) FROM files WHERE file_path = " + baidu_key("/big/victim.txt")) == "1";
    check_run(h, r, c, "百度网盘", kept);
    if (c.expect != Expect::Stopped) {
      EXPECT_EQ(h.sqlite("SELECT COUNT(*) FROM files WHERE file_path IN (" + baidu_key("/top.txt") + ", " +
                         baidu_key("/big/f0.txt") + ")"),
                "2");
    }
    EXPECT_LE(requests->load(), 30);  // the folder's bound and the retries, never more
    EXPECT_LE(std::stoi(h.sqlite("SELECT COUNT(*) FROM files")),
              kFiles + static_cast<int>(c.limits.pages_per_folder) * 500);
  }
  EXPECT_EQ(throttle->refused(), 3);
}

TEST(CloudFaults, BaiduNamesWithControlCharactersAreNeverStored) {
  FakeTree tree;
  tree.add_file("/a.txt");
  FakeBaidu fake(tree, kBaiduCookie);
  fake.intercept([](const httplib::Request& q, httplib::Response& r) {
    if (q.path != "/api/list") return false;
    nlohmann::json list = nlohmann::json::array();
    for (std::string path : {std::string("/etc/hostname\0.jpg", 18), std::string("/a.txt"), std::string("/b\n.txt")})
      list.push_back({{"server_filename", path.substr(1)}, {"path", path}, {"size", 1}, {"isdir", 0},
                      {"server_mtime", 1700000000}, {"category", 4}, {"fs_id", 1}});
    json_reply(r, {{"errno", 0}, {"list", list}});
    return true;
  });
  CloudHarness h;
  h.setting(kBaiduHostKey, fake.base());
  test::ReportCapture reports;
  EXPECT_EQ(h.run_index("index_baidu_files", nlohmann::json({{"cookie", kBaiduCookie}}).dump()).json, "1");
  EXPECT_EQ(h.sqlite("SELECT group_concat(file_path) FROM files"), cloud_catalogue_path(kBaiduKeyMark, "/a.txt"));
  EXPECT_EQ(reports.reports(),
            std::vector<std::string>{"[cloud] 百度网盘: entries left out (names or values refused): 2"});
  EXPECT_EQ(h.last_done()["skipped_entries"], 2);
  EXPECT_EQ(h.last_done()["complete"], false);
}

std::map<std::string, FakeTree> ali_drive() {
  FakeTree t;
  t.add_file("/top.txt");
  t.add_file("/many/victim.txt");
  for (int i = 0; i < 120; ++i) t.add_file("/many/" + std::to_string(i) + ".txt");
  return {{"d1", t}};
}

// Answers the requests `picks` chooses with a refusal: `status` and an error code.
std::function<Interceptor()> ali_refusal(std::function<bool(const std::string& path, const nlohmann::json& body)> picks,
                                         int status, const char* code) {
  return [picks, status, code] {
    return Interceptor([picks, status, code](const httplib::Request& q, httplib::Response& r) {
      if (!picks(q.path, nlohmann::json::parse(q.body.empty() ? "{}" : q.body, nullptr, false))) return false;
      json_reply(r, {{"code", code}, {"message", "refused"}}, status);
      return true;
    });
  };
}

// Answers every listing of one folder (by its file id) with new items and a marker.
Interceptor ali_pages(const std::string& folder_id, bool same_marker) {
  auto n = std::make_shared<std::atomic<int>>(0);
  return [folder_id, same_marker, n](const httplib::Request& q, httplib::Response& r) {
    if (q.path != "/adrive/v2/file/list") return false;
    auto body = nlohmann::json::parse(q.body, nullptr, false);
    if (!body.is_object() || body.value("parent_file_id", "") != folder_id) return false;
    int page = (*n)++;
    nlohmann::json items = nlohmann::json::array();
    for (int i = 0; i < 3; ++i)
      items.push_back({{"file_id", "gen-" + std::to_string(page) + "-" + std::to_string(i)}, {"name", "g.txt"},
                       {"type", "file"}, {"size", 1}, {"updated_at", "2024-01-01T00:00:00.000Z"}});
    json_reply(r, {{"items", items}, {"next_marker", same_marker ? "m" : "m" + std::to_string(page)}});
    return true;
  };
}

TEST(CloudFaults, AliyunRowsSurviveEveryFailureAndRunsEnd) {
  FakeAliyun fake(ali_drive(), "rt-start");
  fake.rotate(false);
  fake.album("d1", "album-1", {"/many/0.txt"});  // the top level holds no picture: the searches run too
  constexpr int kFiles = 122;
  const std::string many = fake.id_of("d1", "/many");
  // The optional parts of a listing, by the requests that ask for them.
  using Pick = std::function<bool(const std::string&, const nlohmann::json&)>;
  const Pick by_name = [](const std::string& path, const nlohmann::json& b) {
    return path == "/adrive/v2/file/list" && b.value("parent_file_id", "") == "相册";
  };
  const Pick album_list = [](const std::string& path, const nlohmann::json&) {
    return path == "/adrive/v1/album/list";
  };
  const Pick album = [](const std::string& path, const nlohmann::json& b) {
    return path == "/adrive/v2/file/list" && b.value("parent_file_id", "") == "album-1";
  };
  const Pick search = [](const std::string& path, const nlohmann::json&) { return path == "/adrive/v2/file/search"; };
  // An item of /many patched: with opaque ids nothing is removed.
  auto patched = entry_left_out(fake.patches, FakeAliyun::item_key("d1", "/many/1.txt"), "1.txt",
                                "1.txt|2048|2023-11-14T22:13:20.000Z",
                                [&fake] { fake.edit("d1", [](FakeTree& t) { t.add_file("/many/new.txt"); }); });
  auto listed_before = std::make_shared<size_t>(0);
  // Counts the access tokens a run asks for.
  auto tokens = std::make_shared<std::atomic<int>>(0);
  auto counting_tokens = [tokens](Interceptor inner) {
    *tokens = 0;
    return Interceptor([tokens, inner](const httplib::Request& q, httplib::Response& r) {
      if (q.path == "/v2/account/token") ++*tokens;
      return inner && inner(q, r);
    });
  };
  auto throttle = std::make_shared<FakeThrottle>("/adrive/v2/file/list", 3);
  auto user_info = [](int status, nlohmann::json body) {
    return [status, body] {
      return Interceptor([status, body](const httplib::Request& q, httplib::Response& r) {
        if (q.path != "/v2/user/get") return false;
        json_reply(r, body, status);
        return true;
      });
    };
  };
  std::vector<FaultCase> cases = {
      {"user info refused by throttling", user_info(429, {{"code", "TooManyRequests"}}), Expect::Failed,
       "获取用户信息失败: HTTP 429"},
      {"user info with an error code", user_info(200, {{"code", "UserNotFound"}, {"message", "?"}}), Expect::Failed,
       "获取用户信息失败: code=UserNotFound"},
      {"user info without a drive", user_info(200, {{"user_id", "u1"}}), Expect::Failed, "没有默认网盘"},
      {"user info refused as unauthorised", user_info(401, {{"code", "AccessTokenInvalid"}}), Expect::Failed,
       "获取用户信息失败: HTTP 401"},
      {"100,000-deep nesting in a folder's reply",
       [many] {
         return Interceptor([many](const httplib::Request& q, httplib::Response& r) {
           if (q.path != "/adrive/v2/file/list" || q.body.find(many) == std::string::npos) return false;
           raw_reply(r, test::fake_nested_json(100'000));
           return true;
         });
       },
       Expect::Incomplete},
      {"a repeated marker", [many] { return ali_pages(many, true); }, Expect::Incomplete},
      {"markers without end", [many] { return ali_pages(many, false); }, Expect::Incomplete},
      {"throttled for three calls, then answered", [throttle] { return throttle->interceptor(); }, Expect::Complete},
      // Refusal is never absence: an optional part answered with anything but a definite "not found"
      // of the thing asked for fails, and keeps every row.
      {"a look-up by name refused with 400", ali_refusal(by_name, 400, "InvalidParameter"), Expect::Incomplete},
      {"a look-up by name refused with 403", ali_refusal(by_name, 403, "Forbidden"), Expect::Incomplete},
      {"a look-up by name answered 404 without a not-found code", ali_refusal(by_name, 404, "Forbidden"),
       Expect::Incomplete},
      checking({"a look-up by name answered 404 NotFound.File: not there", ali_refusal(by_name, 404, "NotFound.File"),
                Expect::Complete},
               [](CloudHarness& h) { EXPECT_EQ(h.sqlite("SELECT COUNT(*) FROM files"), std::to_string(kFiles - 1)); }),
      {"the album list refused with 400", ali_refusal(album_list, 400, "InvalidParameter"), Expect::Incomplete},
      {"the album list refused with 403", ali_refusal(album_list, 403, "Forbidden"), Expect::Incomplete},
      {"an album's contents refused with 400", ali_refusal(album, 400, "InvalidParameter"), Expect::Incomplete},
      {"an album's contents refused with 403", ali_refusal(album, 403, "Forbidden"), Expect::Incomplete},
      {"a search refused with 400", ali_refusal(search, 400, "InvalidParameter"), Expect::Incomplete},
      {"a search refused with 403", ali_refusal(search, 403, "Forbidden"), Expect::Incomplete},
      // The provider pages by 50 where 200 were asked; only a page without a marker ends the folder.
      checking({"pages of 50 where 200 were asked",
                [&fake, listed_before] {
                  *listed_before = fake.listed("d1", "/many");
                  return Interceptor();
                },
                Expect::Complete},
               [&fake, listed_before](CloudHarness& h) {
                 EXPECT_EQ(fake.listed("d1", "/many") - *listed_before, 3u);  // 121 entries: 50, 50 and 21
                 EXPECT_EQ(h.sqlite("SELECT COUNT(*) FROM files WHERE file_name LIKE '%.txt'"),
                           std::to_string(kFiles - 1));
               }),
      // An access token that expires during the run (they live about two hours) is renewed once, and
      // the refused request is sent again; a second refusal fails that folder only.
      checking({"the access token expired midway",
                [&fake, many, counting_tokens] {
                  auto once = std::make_shared<std::once_flag>();
                  return counting_tokens([&fake, many, once](const httplib::Request& q, httplib::Response&) {
                    if (q.body.find(many) != std::string::npos)
                      std::call_once(*once, [&] { fake.expire_access_tokens(); });
                    return false;
                  });
                },
                Expect::Complete},
               [tokens](CloudHarness&) { EXPECT_EQ(tokens->load(), 2); }),
      checking({"a folder refused as unauthorised after the renewal",
                [many, counting_tokens] {
                  return counting_tokens([many](const httplib::Request& q, httplib::Response& r) {
                    if (q.body.find(many) == std::string::npos) return false;
                    json_reply(r, {{"code", "AccessTokenInvalid"}}, 401);
                    return true;
                  });
                },
                Expect::Incomplete},
               [tokens](CloudHarness&) { EXPECT_EQ(tokens->load(), 2); }),
      patched("a size of 2^63 − 1 bytes", {{"size", INT64_MAX}}),
      patched("a size of 2^64 − 1 bytes", {{"size", UINT64_MAX}}),
      patched("a negative size", {{"size", -1}}),
      patched("a time past 2100", {{"updated_at", "2101-01-01T00:00:00.000Z"}}),
      patched("a time before 1970", {{"updated_at", "1969-12-31T23:59:59.000Z"}}),
      patched("a time that is no time", {{"updated_at", "yesterday"}}),
      patched("a name that is not UTF-8", {{"name", "@BAD@"}}, "@BAD@", "n\xff.txt"),
      patched("a name with a C1 control", {{"name", "n\u0085.txt"}}),
      patched("an id with a right-to-left override", {{"file_id", "x\u202e"}}),
      patched("a size that is no number", {{"size", "2048"}}),
      patched("an id missing", {{"file_id", "<drop>"}}),
      {"a name holding a NUL (left out: with opaque ids nothing is removed)",
       [&fake] {
         fake.edit("d1", [](FakeTree& t) { t.add_file(std::string("/many/bad\0.txt", 14)); });
         return Interceptor();
       },
       Expect::Incomplete},
  };
  {
    auto removals = removals_during_run("阿里云盘", "ali_refresh_token");
    // Clearing the drive's rows keeps its login: a token the provider rotates after that (the run
    // renews an expired access token) is stored, since the provider retires the one before it.
    FaultCase cleared{"the drive's rows cleared while the run goes, its token renewed after",
                      [&fake] {
                        fake.rotate(true);
                        return Interceptor();
                      },
                      Expect::Stopped, kCloudRunStoppedText};
    cleared.during = [&fake](CloudHarness& h) {
      ASSERT_TRUE(h.call("clear_ali_data").ok);
      fake.expire_access_tokens();
    };
    cleared.check = [&fake](CloudHarness& h) {
      EXPECT_EQ(h.sqlite("SELECT COUNT(*) FROM files WHERE source = '阿里云盘'"), "0");
      EXPECT_EQ(read_credential(*h.db, kAliTokenKey), fake.refresh_token());
      fake.rotate(false);
      fake.set_refresh_token("rt-start");
    };
    removals.push_back(cleared);
    cases.insert(cases.end() - 1, removals.begin(), removals.end());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudHarness h;
    for (const char* k : {kAliAuthHostKey, kAliUserHostKey, kAliApiHostKey, kAliWebOriginKey}) h.setting(k, fake.base());
    ASSERT_TRUE(h.call("save_ali_token", R"({"token":"rt-start"})").ok);
    fake.intercept(nullptr);
    fake.patches.clear();
    fake.edit("d1", [](FakeTree& t) {
      t.add_file("/many/victim.txt");
      t.remove("/many/new.txt");
    });
    ASSERT_EQ(h.run_index("index_ali_files").json, std::to_string(kFiles));
    fake.edit("d1", [](FakeTree& t) { t.remove("/many/victim.txt"); });
    h.set_limits(c.limits);
    auto requests = std::make_shared<std::atomic<int>>(0);
    // The walk of the folders below the top level comes last, and the third page of /many ends it.
    fake.intercept(counted(with_action(h, c,
                                       [many](const httplib::Request& q) {
                                         return q.body.find(many) != std::string::npos &&
                                                q.body.find(R"("marker":"100")") != std::string::npos;
                                       }),
                           requests));
    auto r = h.run_index("index_ali_files");
    fake.intercept(nullptr);
    const bool kept = h.sqlite("SELECT COUNT(*) FROM files WHERE file_name = 'victim.txt'") == "1";
    check_run(h, r, c, "阿里云盘", kept);
    EXPECT_EQ(h.sqlite("SELECT COUNT(*) FROM files WHERE file_name LIKE 'bad%'"), "0");  // no NUL name stored
    if (c.expect != Expect::Stopped) {
      EXPECT_EQ(h.sqlite("SELECT COUNT(*) FROM files WHERE file_name IN ('top.txt', '0.txt')"), "2");
    }
    EXPECT_LE(requests->load(), 45);
  }
  EXPECT_EQ(throttle->refused(), 3);
}

// Weiyun replies wrapped as the service wraps them, with a header of their own.
nlohmann::json weiyun_wrap(const char* name, nlohmann::json body, int retcode = 0) {
  return {{"ret", 0},
          {"msg", ""},
          {"data", {{"rsp_header", {{"retcode", retcode}, {"retmsg", retcode ? "denied" : ""}}},
                    {"rsp_body", {{"RspMsg_body", {{name, std::move(body)}}}}}}}};
}

Interceptor weiyun_dir_list(std::function<void(const nlohmann::json& req, httplib::Response& r)> answer) {
  return [answer](const httplib::Request& q, httplib::Response& r) {
    if (q.path.find("DiskDirList") == std::string::npos) return false;
    auto envelope = nlohmann::json::parse(q.body);
    auto body = nlohmann::json::parse(envelope.at("req_body").get<std::string>());
    answer(body.at("ReqMsg_body").at(".weiyun.DiskDirListMsgReq_body"), r);
    return true;
  };
}

// The folder key and start offset of a DiskDirList request; none for any other request.
std::optional<std::pair<std::string, uint64_t>> weiyun_listing(const httplib::Request& q) {
  if (q.path.find("DiskDirList") == std::string::npos) return std::nullopt;
  auto envelope = nlohmann::json::parse(q.body);
  auto req = nlohmann::json::parse(envelope.at("req_body").get<std::string>())
                 .at("ReqMsg_body")
                 .at(".weiyun.DiskDirListMsgReq_body");
  return std::pair{req.at("dir_key").get<std::string>(), req.at("start").get<uint64_t>()};
}

TEST(CloudFaults, WeiyunRowsSurviveEveryFailureAndRunsEnd) {
  FakeTree tree;
  tree.add_file("/top.txt");
  tree.add_file("/d/victim.txt");
  for (int i = 0; i < 150; ++i) tree.add_file("/d/" + std::to_string(i) + ".txt");
  constexpr int kFiles = 152;
  FakeWeiyun fake(tree, kWeiyunCookie);
  const std::string d = fake.key_of("/d");
  auto throttle = std::make_shared<FakeThrottle>("/webapp/json/weiyunQdisk/", 3);
  // A page of /d with a finish_flag of the given kind.
  auto flag_of_kind = [](nlohmann::json flag) {
    return [flag] {
      return weiyun_dir_list([flag](const nlohmann::json&, httplib::Response& r) {
        json_reply(r, weiyun_wrap(".weiyun.DiskDirListMsgRsp_body", {{"finish_flag", flag},
                                                                     {"dir_list", nlohmann::json::array()},
                                                                     {"file_list", nlohmann::json::array()}}));
      });
    };
  };
  auto patched = entry_left_out(fake.patches, "/d/1.txt", "1.txt", "1.txt|2048|2023-11-14 22:13:20",
                                [&fake] { fake.edit([](FakeTree& t) { t.add_file("/d/new.txt"); }); });
  std::vector<FaultCase> cases = {
      {"a refusal in data.rsp_header.retcode under ret 0",
       [] {
         return weiyun_dir_list([](const nlohmann::json&, httplib::Response& r) {
           json_reply(r, weiyun_wrap(".weiyun.DiskDirListMsgRsp_body",
                                     {{"finish_flag", true}, {"dir_list", nlohmann::json::array()},
                                      {"file_list", nlohmann::json::array()}},
                                     190011));
         });
       },
       Expect::Failed, "API retcode=190011 msg=denied"},
      {"user info refused",
       [] {
         return Interceptor([](const httplib::Request& q, httplib::Response& r) {
           if (q.path.find("DiskUserInfoGet") == std::string::npos) return false;
           json_reply(r, {{"ret", 1031}, {"msg", std::string(50000, 'm')}});
           return true;
         });
       },
       Expect::Failed, "API ret=1031 msg=mmm"},
      {"a listing without its body",
       [] { return weiyun_dir_list([](const nlohmann::json&, httplib::Response& r) {
              json_reply(r, {{"ret", 0}});
            }); },
       Expect::Failed, "without a folder listing"},
      {"100,000-deep nesting",
       [] {
         return weiyun_dir_list(
             [](const nlohmann::json&, httplib::Response& r) { raw_reply(r, test::fake_nested_json(100'000)); });
       },
       Expect::Failed, "nests deeper than 64 levels"},
      {"finish_flag never set",
       [] {
         return weiyun_dir_list([](const nlohmann::json& req, httplib::Response& r) {
           const std::string start = std::to_string(req.at("start").get<uint64_t>());
           nlohmann::json files = nlohmann::json::array();
           for (int i = 0; i < 3; ++i)
             files.push_back({{"file_id", "g" + start + "-" + std::to_string(i)}, {"filename", "g.txt"},
                              {"file_size", 1}, {"file_mtime", 1700000000000LL}});
           json_reply(r, weiyun_wrap(".weiyun.DiskDirListMsgRsp_body",
                                     {{"finish_flag", false}, {"dir_list", nlohmann::json::array()}, {"file_list", files}}));
         });
       },
       Expect::Failed, "分页过多"},
      {"throttled for three calls, then answered", [throttle] { return throttle->interceptor(); }, Expect::Complete},
      // Pages smaller than asked, asked from the entries received; only finish_flag true ends a folder.
      checking({"pages of 100 where 500 were asked", [] { return Interceptor(); }, Expect::Complete},
               [&fake, d](CloudHarness& h) {
                 EXPECT_EQ(fake.starts(d), (std::vector<uint64_t>{0, 100}));
                 EXPECT_EQ(h.sqlite("SELECT COUNT(*) FROM files"), std::to_string(kFiles - 1));
               }),
      {"finish_flag left out where it is false",
       [&fake] {
         fake.omit_false_flags(true);
         return Interceptor();
       },
       Expect::Failed, "API reply without a finish_flag (null)"},
      {"finish_flag as a text", flag_of_kind("true"), Expect::Failed, "without a finish_flag (string"},
      {"finish_flag as a number", flag_of_kind(1), Expect::Failed, "without a finish_flag (number 1)"},
      {"a file list of the wrong kind",
       [] {
         return weiyun_dir_list([](const nlohmann::json&, httplib::Response& r) {
           json_reply(r, weiyun_wrap(".weiyun.DiskDirListMsgRsp_body", {{"finish_flag", true}, {"file_list", "none"}}));
         });
       },
       Expect::Failed, "file_list of the wrong kind"},
      patched("a size of 2^63 − 1 bytes", {{"file_size", INT64_MAX}}),
      patched("a negative size", {{"file_size", -5}}),
      patched("a size that is no integer", {{"file_size", 1.5}}),
      patched("a time past 2100", {{"file_mtime", 4133980800000LL}}),
      patched("a time before 1970", {{"file_mtime", -1000}}),
      patched("a time that is no number", {{"file_mtime", "x"}}),
      patched("a name that is not UTF-8", {{"filename", "@BAD@"}}, "@BAD@", "n\xff.txt"),
      patched("a name with a C1 control", {{"filename", "n\u0085.txt"}}),
      patched("a name with a right-to-left override", {{"filename", "n\u202etxt.exe"}}),
      patched("an id missing", {{"file_id", "<drop>"}}),
      {"a name holding a NUL (left out: its folder's rows stay)",
       [&fake] {
         fake.edit([](FakeTree& t) { t.add_file(std::string("/d/bad\0.txt", 11)); });
         return Interceptor();
       },
       Expect::Incomplete},
  };
  {
    auto removals = removals_during_run("腾讯微云", "weiyun_cookie");
    cases.insert(cases.end() - 1, removals.begin(), removals.end());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudHarness h;
    h.setting(kWeiyunHostKey, fake.base());
    h.setting(kWeiyunOriginKey, fake.base());
    fake.intercept(nullptr);
    fake.patches.clear();
    fake.omit_false_flags(false);
    fake.edit([](FakeTree& t) {
      t.add_file("/d/victim.txt");
      t.remove("/d/new.txt");
    });
    const std::string args = nlohmann::json({{"cookie", kWeiyunCookie}}).dump();
    ASSERT_EQ(h.run_index("index_weiyun_files", args).json, std::to_string(kFiles));
    fake.edit([](FakeTree& t) { t.remove("/d/victim.txt"); });
    fake.forget_starts();
    h.set_limits(c.limits);
    auto requests = std::make_shared<std::atomic<int>>(0);
    // The second page of /d is the walk's last request.
    fake.intercept(counted(with_action(h, c,
                                       [d](const httplib::Request& q) {
                                         auto listing = weiyun_listing(q);
                                         return listing && listing->first == d && listing->second > 0;
                                       }),
                           requests));
    auto r = h.run_index("index_weiyun_files", args);
    fake.intercept(nullptr);
    const bool kept = h.sqlite("SELECT COUNT(*) FROM files WHERE file_name = 'victim.txt'") == "1";
    check_run(h, r, c, "腾讯微云", kept);
    EXPECT_EQ(h.sqlite("SELECT COUNT(*) FROM files WHERE file_name LIKE 'bad%'"), "0");  // no NUL name stored
    EXPECT_LT(r.json.size(), 600u);  // no untrusted text whole
    EXPECT_LE(requests->load(), 30);
    if (c.expect != Expect::Stopped) {
      EXPECT_EQ(h.sqlite("SELECT COUNT(*) FROM files WHERE file_name IN ('top.txt', '0.txt')"), "2");
    }
  }
  EXPECT_EQ(throttle->refused(), 3);
}

// ---- runs in the background --------------------------------------------------------------------------

TEST(CloudRuns, OtherCommandsAreAnsweredWhileARunGoesAndASecondRunIsRefused) {
  FakeTree tree;
  tree.add_file("/a.txt");
  FakeBaidu fake(tree, kBaiduCookie);
  std::promise<void> entered, gate;
  auto gate_open = gate.get_future().share();
  auto entered_once = std::make_shared<std::once_flag>();
  fake.intercept([&, gate_open, entered_once](const httplib::Request& q, httplib::Response&) {
    if (q.path == "/api/list") {
      std::call_once(*entered_once, [&] { entered.set_value(); });
      gate_open.wait();
    }
    return false;
  });
  CloudHarness h;
  h.setting(kBaiduHostKey, fake.base());
  const std::string args = nlohmann::json({{"cookie", kBaiduCookie}}).dump();
  auto started = h.call("index_baidu_files", args);
  ASSERT_TRUE(started.ok) << started.json;
  EXPECT_EQ(started.json, "null");
  entered.get_future().wait();  // the run is inside its first request

  // The command thread is free: other commands answer, and a second run of the drive is refused.
  EXPECT_TRUE(h.call("get_source_stats", R"({"source":"百度网盘"})").ok);
  EXPECT_EQ(h.call("get_baidu_cookie").json, "null");
  auto second = h.call("index_baidu_files", args);
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.json, R"("百度网盘正在索引中，请等待本次索引结束")");
  EXPECT_TRUE(h.events_named("cloud-index:done").empty());

  gate.set_value();
  ASSERT_TRUE(wait_for_background_jobs(60s));
  EXPECT_EQ(h.last_done()["complete"], true);
  fake.intercept(nullptr);
  EXPECT_EQ(h.run_index("index_baidu_files", args).json, "0");  // free again once it ended
}

}  // namespace
}  // namespace kolvanet
