// The developer command against a drive map and fake phones: the device monitor announces a stick
// that comes and goes and a phone, whose rows the commands then read and whose files the walk lists.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "db/database.h"
#include "db/settings.h"
#include "test_util.h"

namespace kolvanet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
    test::write_file(map, json + "}");
  };
  fs::create_directories(dir / "C");
  fs::create_directories(dir / "E");
  write_map(false);
  test::write_file(dir / "phones" / "Pixel 7" / "Internal" / "DCIM" / "IMG_0001.JPG", "jpeg");
  test::write_file(dir / "phones" / "Pixel 7" / "Internal" / "README", "text");
  const std::string env = "env KOLVANET_DRIVE_MAP='" + map.string() + "' KOLVANET_FAKE_PHONES='" +
                          (dir / "phones").string() + "' ";
  const std::string dev = env + "'" KOLVANET_DEV_PROGRAM "' --data-dir '" + (dir / "data").string() + "' ";

  auto monitor = std::async(std::launch::async, [&] { return run(dev + "monitor --seconds 9"); });
  std::this_thread::sleep_for(1500ms);
  write_map(true);
  std::this_thread::sleep_for(3000ms);  // announced within one drive check
  {
    auto db = Database::open(dir / "data");
    EXPECT_EQ(settings::get(*db, "usb_connected_E盘"), "1");
  }
  write_map(false);
  std::string out = monitor.get();
  const char* expected[] = {
      R"x({"event":"source:detected","payload":{"source_type":"phone","source_name":"Pixel 7","detail":"检测到手机设备(Pixel 7)","device_id":"fake:Pixel 7"}})x",
      R"x({"event":"source:detected","payload":{"source_type":"usb","source_name":"E盘","detail":"检测到新U盘(E盘)","device_id":""}})x",
      R"x({"event":"source:removed","payload":{"source_type":"usb","source_name":"E盘"}})x",
  };
  size_t at = 0;
  for (const char* line : expected) {
    at = out.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << out;
  }
  {
    auto db = Database::open(dir / "data");
    EXPECT_FALSE(settings::get(*db, "usb_connected_E盘"));
  }
  EXPECT_EQ(run(dev + "invoke get_online_phones"), "[{\"device_id\":\"fake:Pixel 7\",\"model\":\"Pixel 7\"}]\n");
  std::string walk = run(dev + "phone walk 'fake:Pixel 7'");
  EXPECT_NE(walk.find(R"("path":"Internal/DCIM/IMG_0001.JPG","kind":"image","size":4)"), std::string::npos) << walk;
  EXPECT_NE(walk.find(R"("path":"Internal/README","kind":"other","size":4)"), std::string::npos) << walk;
  EXPECT_NE(walk.find(R"({"files":2,"complete":true,"unlisted":[]})"), std::string::npos) << walk;
}

}  // namespace
}  // namespace kolvanet
