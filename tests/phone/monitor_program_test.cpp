// The developer command against a drive map and fake phones: the device monitor announces a stick
// that comes and goes and a phone, whose rows the commands then read and whose files the walk lists.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "db/database.h"
#include "db/settings.h"
#include "test_util.h"
#include "wait_until.h"

namespace kolvanet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a shell command line in the background with its output going to a file; answers its process.
pid_t start_in_background(const std::string& cmd, const fs::path& out) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string line = "exec " + cmd + " > '" + out.string() + "' 2>&1";
    ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}


std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(MonitorProgram, AnnouncesADriveThatComesAndGoesAndAFakePhone) {
  test::TempDir dir;
  const fs::path map = dir / "map.json";
  auto write_map = [&](bool with_e) {
    std::string json = R"({"C":{"root":")" + (dir / "C").string() + R"(","kind":"Fixed"})";
    if (with_e) json += R"(,"E":{"root":")" + (dir / "E").string() + R"(","kind":"Removable"})";
    test::write_file(dir / "map.tmp", json + "}");
    fs::rename(dir / "map.tmp", map);  // the monitor never reads half a table
  };
  fs::create_directories(dir / "C");
  fs::create_directories(dir / "E");
  write_map(false);
  test::write_file(dir / "phones" / "Pixel 7" / "Internal" / "DCIM" / "IMG_0001.JPG", "jpeg");
  test::write_file(dir / "phones" / "Pixel 7" / "Internal" / "README", "text");
  const std::string env = "env KOLVANET_DRIVE_MAP='" + map.string() + "' KOLVANET_FAKE_PHONES='" +
                          (dir / "phones").string() + "' ";
  const std::string dev = env + "'" KOLVANET_DEV_PROGRAM "' --data-dir '" + (dir / "data").string() + "' ";

  // The monitor runs until the test has seen what it waits for; every step waits for the monitor's
  // own record of the step before it, so no timing decides what the test sees.
  const fs::path out = dir / "monitor.txt";
  const pid_t monitor = start_in_background(dev + "monitor --seconds 3600", out);
  ASSERT_GT(monitor, 0);
  auto setting = [&](const std::string& key) -> std::optional<std::string> {
    try {
      auto db = Database::open(dir / "data");
      return settings::get(*db, key);
    } catch (const std::exception&) {
      return std::nullopt;  // the monitor is still making the catalogue
    }
  };
  EXPECT_TRUE(test::wait_until([&] { return fs::exists(dir / "data" / "kolvanet.db") && setting("phone_connected_fake:Pixel 7"); }));
  write_map(true);
  EXPECT_TRUE(test::wait_until([&] { return setting("usb_connected_E盘") == "1"; }));
  write_map(false);
  EXPECT_TRUE(test::wait_until([&] { return !setting("usb_connected_E盘"); }));
  const std::string removed = R"x({"event":"source:removed","payload":{"source_type":"usb","source_name":"E盘"}})x";
  EXPECT_TRUE(test::wait_until([&] { return test::read_file(out).find(removed) != std::string::npos; }));
  ::kill(monitor, SIGTERM);
  ::waitpid(monitor, nullptr, 0);
  const std::string text = test::read_file(out);
  const char* expected[] = {
      R"x({"event":"source:detected","payload":{"source_type":"phone","source_name":"Pixel 7","detail":"检测到手机设备(Pixel 7)","device_id":"fake:Pixel 7"}})x",
      R"x({"event":"source:detected","payload":{"source_type":"usb","source_name":"E盘","detail":"检测到新U盘(E盘)","device_id":""}})x",
      removed.c_str(),
  };
  size_t at = 0;
  for (const char* line : expected) {
    at = text.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(run(dev + "invoke get_online_phones"), "[{\"device_id\":\"fake:Pixel 7\",\"model\":\"Pixel 7\"}]\n");
  std::string walk = run(dev + "phone walk 'fake:Pixel 7'");
  EXPECT_NE(walk.find(R"("path":"Internal/DCIM/IMG_0001.JPG","kind":"image","size":4)"), std::string::npos) << walk;
  EXPECT_NE(walk.find(R"("path":"Internal/README","kind":"other","size":4)"), std::string::npos) << walk;
  EXPECT_NE(walk.find(R"({"files":2,"complete":true,"unlisted":[]})"), std::string::npos) << walk;
}

}  // namespace
}  // namespace kolvanet
