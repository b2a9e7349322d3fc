/*
 * Checks which drives are detected, both through the command dispatcher and by a direct call. A
 * JSON map named by an environment variable lets temporary folders play the drive roots, so the
 * host's own drives do not matter.
 */
#include "indexer/drive_list.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>

#include "commands/dispatcher.h"
#include "test_util.h"

namespace kolvanet {
namespace {

TEST(DetectDrives, OnlyFixedDrivesWhoseRootCanBeRead) {
  test::TempDir tmp;
  for (const char* d : {"C", "D", "E", "Z"}) std::filesystem::create_directories(tmp / d);
  std::string map = "{";
  for (auto [letter, kind] : {std::pair{"C", "Fixed"}, {"D", "Cdrom"}, {"E", "Removable"}, {"Z", "Remote"},
                              {"F", "Fixed"} /* root missing: a locked volume */}) {
    if (map.size() > 1) map += ",";
    map += "\"" + std::string(letter) + "\":{\"root\":\"" + (tmp / letter).string() + "\",\"kind\":\"" + kind + "\"}";
  }
  test::write_file(tmp / "map.json", map + "}");
  test::ScopedEnv drive_map("KOLVANET_DRIVE_MAP", (tmp / "map.json").string());

  auto core = std::make_shared<AppCore>();
  Dispatcher d(command_table(), AppHandle(core));
  std::string reply;
  bool ok = false;
  // ok and reply are read right after this call, so the callback has to run before it returns.
  ASSERT_TRUE(d.invoke_inline("detect_drives", CallArgs::parse("{}"), [&](bool o, std::string j) {
    ok = o;
    reply = std::move(j);
  }));
  EXPECT_TRUE(ok);
  EXPECT_EQ(reply, R"([{"letter":"C盘","label":"","drive_type":"本地磁盘","drive_kind":"Fixed","free_gb":0,"total_gb":0}])");
  EXPECT_EQ(drive_letters_of(detect_drives()), std::vector<std::string>{"C盘"});

  // A USB hard disk the system reports as fixed is listed like an internal disk.
  test::write_file(tmp / "map.json", R"({"G":{"root":")" + (tmp / "E").string() + R"(","kind":"Fixed"}})");
  // The map was rewritten under the same path, so detection must read it again on each call; a
  // remembered first result would still say C盘.
  EXPECT_EQ(drive_letters_of(detect_drives()), std::vector<std::string>{"G盘"});
}

}  // namespace
}  // namespace kolvanet
