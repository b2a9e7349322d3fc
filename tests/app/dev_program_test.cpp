// The developer command's own command line: help, arguments that are not JSON, whole output lines.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>

#include <nlohmann/json.hpp>

#include "media_fixtures.h"
#include "test_util.h"

namespace kolvanet {
namespace {

struct Outcome {
  int status = -1;
  std::string out;
};

// Runs the command with standard error thrown away: only standard output is read.
Outcome dev(const std::string& data_dir, const std::string& args, const std::string& env = "") {
  Outcome r;
  FILE* p = ::popen((env + "'" KOLVANET_DEV_PROGRAM "' --data-dir " + test::quoted(data_dir) + " " + args + " 2>/dev/null").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(DevProgram, HelpArgumentsAndWholeLines) {
  test::TempDir dir;
  const std::string data = (dir / "data").string();
  const Outcome help = dev(data, "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: kolvanet-dev"), std::string::npos);
  EXPECT_EQ(dev(data, "no-such-tool").status, 2);
  // Arguments that are not a JSON object run nothing.
  for (const char* bad : {"'not json'", "'[1,2]'", "'{\"a\":'"}) {
    SCOPED_TRACE(bad);
    const Outcome r = dev(data, std::string("invoke get_storage_path ") + bad);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(dev(data, "invoke get_storage_path '{}'").status, 0);

  // A scan of a few hundred files with its events: every line is one JSON value.
  for (int i = 0; i < 300; ++i) test::write_file(dir / "pics" / ("f" + std::to_string(i) + ".txt"), "x");
  test::write_drive_map(dir / "map.json", {{"D", dir / "pics", "Fixed"}});
  const Outcome scan = dev(data, "invoke scan_source '{\"sourceType\":\"local\",\"sourceName\":\"D盘\"}' --events",
                           "env KOLVANET_DRIVE_MAP=" + test::quoted(dir / "map.json") + " ");
  EXPECT_EQ(scan.status, 0) << scan.out;
  std::istringstream lines(scan.out);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count)
    EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
  EXPECT_GT(count, 1);

  // A session: replies and the events of the work they started share the output lines, each whole.
  test::write_file(dir / "session.txt",
                   "scan_source {\"sourceType\":\"local\",\"sourceName\":\"D盘\"}\nget_storage_path\nno_such_command\n"
                   "get_storage_path\n");
  const Outcome session = dev(data, "session --events < " + test::quoted(dir / "session.txt"),
                              "env KOLVANET_DRIVE_MAP=" + test::quoted(dir / "map.json") + " ");
  EXPECT_EQ(session.status, 1) << session.out;  // the unknown command
  std::istringstream session_lines(session.out);
  int replies = 0, errors = 0;
  for (std::string line; std::getline(session_lines, line);) {
    if (line.rfind("error: ", 0) == 0) {
      ++errors;
      continue;
    }
    const auto value = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(value.is_discarded()) << line;
    if (!value.is_object() || !value.contains("event")) ++replies;
  }
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(replies, 3);
}

}  // namespace
}  // namespace kolvanet
