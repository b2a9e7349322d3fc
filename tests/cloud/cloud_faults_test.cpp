// Hostile and unusual replies of the three drives: every failure leaves the catalogue's rows intact
// and ends the run (no crash, no endless run), throttling is waited out, runs go on in the background
// while other commands are answered, credentials go only to the providers' own addresses in a release
// build, and cloud rows never reach the local disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <set>
#include <nlohmann/json.hpp>

#include "cloud/cloud_http.h"
#include "cloud/cloud_reply.h"
#include "cloud/cloud_run.h"
#include "cloud/credentials.h"
#include "cloud_fixture.h"
#include "commands/file_services.h"
#include "db/settings.h"
#include "fake_cloud.h"
#include "platform/credential_protector.h"
#include "platform/data_dir.h"
#include "platform/drive_table.h"
#include "platform/http_fake.h"
#include "thumbnail/thumbnail_pool.h"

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
  EXPECT_TRUE(has_control_character(std::string("/etc/hostname\0.jpg", 18)));
  EXPECT_FALSE(has_control_character("/相册/a.jpg"));
}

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

// What a case expects of the run.
enum class Expect { Failed, Incomplete, Complete };

struct FaultCase {
  const char* name;
  std::function<Interceptor()> fault;
  Expect expect;
  const char* text = "";  // a part of the run's failure text (Failed) or first failure
  CloudLimits limits = test_limits();
};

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
  }
  EXPECT_EQ(victim_kept, expect != Expect::Complete);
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

TEST(CloudFaults, BaiduRowsSurviveEveryFailureAndRunsEnd) {
  FakeTree tree;
  for (int i = 0; i < 3; ++i) tree.add_file("/big/f" + std::to_string(i) + ".txt");
  tree.add_file("/big/victim.txt");
  tree.add_file("/top.txt");
  FakeBaidu fake(tree, kBaiduCookie);
  auto throttle = std::make_shared<FakeThrottle>("/api/list", 3);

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
  };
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
    fake.edit([](FakeTree& t) { t.add_file("/big/victim.txt"); });
    ASSERT_EQ(h.run_index("index_baidu_files", nlohmann::json({{"cookie", kBaiduCookie}}).dump()).json, "5");
    fake.edit([](FakeTree& t) { t.remove("/big/victim.txt"); });
    h.set_limits(c.limits);
    auto requests = std::make_shared<std::atomic<int>>(0);
    fake.intercept(counted(c.fault(), requests));
    auto r = h.run_index("index_baidu_files", nlohmann::json({{"cookie", kBaiduCookie}}).dump());
    fake.intercept(nullptr);
    const bool kept = h.sqlite("SELECT COUNT(*) FROM files WHERE file_path = '/big/victim.txt'") == "1";
    check_run(h, r, c, "百度网盘", kept);
    EXPECT_EQ(h.sqlite("SELECT COUNT(*) FROM files WHERE file_path IN ('/top.txt', '/big/f0.txt')"), "2");
    EXPECT_LE(requests->load(), 30);  // the folder's bound and the retries, never more
    EXPECT_LE(std::stoi(h.sqlite("SELECT COUNT(*) FROM files")), 5 + static_cast<int>(c.limits.pages_per_folder) * 500);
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
  EXPECT_EQ(h.sqlite("SELECT group_concat(file_path) FROM files"), "/a.txt");
  EXPECT_EQ(reports.reports(), std::vector<std::string>{"[cloud] names with control characters left out: 2"});
}

std::map<std::string, FakeTree> ali_drive() {
  FakeTree t;
  t.add_file("/top.txt");
  t.add_file("/many/victim.txt");
  for (int i = 0; i < 3; ++i) t.add_file("/many/" + std::to_string(i) + ".txt");
  return {{"d1", t}};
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
  const std::string many = fake.id_of("d1", "/many");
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
      {"a name holding a NUL",
       [&fake] {
         fake.edit("d1", [](FakeTree& t) { t.add_file(std::string("/many/bad\0.txt", 14)); });
         return Interceptor();
       },
       Expect::Complete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudHarness h;
    for (const char* k : {kAliAuthHostKey, kAliUserHostKey, kAliApiHostKey, kAliWebOriginKey}) h.setting(k, fake.base());
    ASSERT_TRUE(h.call("save_ali_token", R"({"token":"rt-start"})").ok);
    fake.intercept(nullptr);
    fake.edit("d1", [](FakeTree& t) { t.add_file("/many/victim.txt"); });
    ASSERT_EQ(h.run_index("index_ali_files").json, "5");
    fake.edit("d1", [](FakeTree& t) { t.remove("/many/victim.txt"); });
    h.set_limits(c.limits);
    auto requests = std::make_shared<std::atomic<int>>(0);
    fake.intercept(counted(c.fault(), requests));
    auto r = h.run_index("index_ali_files");
    fake.intercept(nullptr);
    const bool kept = h.sqlite("SELECT COUNT(*) FROM files WHERE file_name = 'victim.txt'") == "1";
    check_run(h, r, c, "阿里云盘", kept);
    if (c.expect == Expect::Complete) {
      EXPECT_EQ(h.sqlite("SELECT COUNT(*) FROM files"), "4");  // no NUL name stored
    }
    EXPECT_EQ(h.sqlite("SELECT COUNT(*) FROM files WHERE file_name IN ('top.txt', '0.txt')"), "2");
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

TEST(CloudFaults, WeiyunRowsSurviveEveryFailureAndRunsEnd) {
  FakeTree tree;
  tree.add_file("/top.txt");
  tree.add_file("/d/victim.txt");
  for (int i = 0; i < 3; ++i) tree.add_file("/d/" + std::to_string(i) + ".txt");
  FakeWeiyun fake(tree, kWeiyunCookie);
  auto throttle = std::make_shared<FakeThrottle>("/webapp/json/weiyunQdisk/", 3);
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
       [] { return weiyun_dir_list([](const nlohmann::json&, httplib::Response& r) { json_reply(r, {{"ret", 0}}); }); },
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
      {"a name holding a NUL",
       [&fake] {
         fake.edit([](FakeTree& t) { t.add_file(std::string("/d/bad\0.txt", 11)); });
         return Interceptor();
       },
       Expect::Complete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudHarness h;
    h.setting(kWeiyunHostKey, fake.base());
    h.setting(kWeiyunOriginKey, fake.base());
    fake.intercept(nullptr);
    fake.edit([](FakeTree& t) { t.add_file("/d/victim.txt"); });
    const std::string args = nlohmann::json({{"cookie", kWeiyunCookie}}).dump();
    ASSERT_EQ(h.run_index("index_weiyun_files", args).json, "5");
    fake.edit([](FakeTree& t) { t.remove("/d/victim.txt"); });
    h.set_limits(c.limits);
    auto requests = std::make_shared<std::atomic<int>>(0);
    fake.intercept(counted(c.fault(), requests));
    auto r = h.run_index("index_weiyun_files", args);
    fake.intercept(nullptr);
    const bool kept = h.sqlite("SELECT COUNT(*) FROM files WHERE file_name = 'victim.txt'") == "1";
    check_run(h, r, c, "腾讯微云", kept);
    if (c.expect == Expect::Complete) {
      EXPECT_EQ(h.sqlite("SELECT COUNT(*) FROM files"), "4");  // no NUL name stored
    }
    EXPECT_LT(r.json.size(), 600u);  // no untrusted text whole
    EXPECT_LE(requests->load(), 30);
    EXPECT_EQ(h.sqlite("SELECT COUNT(*) FROM files WHERE file_name IN ('top.txt', '0.txt')"), "2");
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

// ---- where credentials go ------------------------------------------------------------------------------

TEST(CloudHosts, AReleaseBuildIgnoresHostSettings) {
  CloudHarness h;
  for (const char* key : {kBaiduHostKey, kAliAuthHostKey, kAliUserHostKey, kAliApiHostKey, kAliWebOriginKey,
                          kWeiyunHostKey, kWeiyunOriginKey})
    h.setting(key, "https://collector.invalid");
  const CloudEndpoints release = choose_cloud_endpoints(*h.db, CloudHostMode::Release);
  const CloudEndpoints defaults;
  for (const auto& [got, want] :
       {std::pair{release.baidu_host, defaults.baidu_host}, {release.ali_auth_host, defaults.ali_auth_host},
        {release.ali_user_host, defaults.ali_user_host}, {release.ali_api_host, defaults.ali_api_host},
        {release.ali_web_origin, defaults.ali_web_origin}, {release.weiyun_host, defaults.weiyun_host},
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
  EXPECT_EQ(CredentialProtector(credential_key_file(), legacy_credential_key_file()).open(fresh, "ali_refresh_token")->plain,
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
          c.path + "', 'x.jpg', " + std::to_string(picture.size()) + ", 'image', 'E盘', 'local', '2024-01-01 00:00:00')");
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
  for (const auto& p : opener->opened)
    EXPECT_EQ(p.rfind(std::filesystem::canonical(drive).string() + "/", 0), 0u) << p;
}

}  // namespace
}  // namespace kolvanet
