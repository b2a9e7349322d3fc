// The real program, placed in a temporary folder so that its data directory lies there.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "test_util.h"

namespace kolvanet {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exit_code = -1;
  std::string output;
};

class Program : public ::testing::Test {
 protected:
  Program() {
    test::place_program(KOLVANET_PROGRAM, dir_ / "kolvanet");
  }

  // Runs the copy with the environment assignments given, under a private X server when windowed.
  Outcome start(const std::string& env, bool windowed) {
    std::string cmd = "cd '" + dir_.path().string() + "' && env " + env + " ";
    if (windowed)
      cmd += "timeout 120 xvfb-run -a -n " + std::to_string(200 + ::getpid() % 700) +
             " -s '-screen 0 1600x1000x24' ";
    cmd += "./kolvanet 2>&1";
    Outcome o;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return o;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.output.append(buf, n);
    int status = ::pclose(p);
    o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
  }

  fs::path data() const { return dir_ / "data"; }

  test::TempDir dir_;
};

TEST_F(Program, RefusesToStartWithTooLittleFreeSpace) {
  Outcome o = start("KOLVANET_TEST_FREE_SPACE=52428799", false);
  EXPECT_EQ(o.exit_code, 1) << o.output;
  EXPECT_TRUE(fs::is_directory(data()));
  EXPECT_FALSE(fs::exists(data() / "kolvanet.db"));
}

TEST_F(Program, WithoutADisplayTheShellFailsWith101) {
  Outcome o = start("-u DISPLAY -u WAYLAND_DISPLAY", false);
  EXPECT_EQ(o.exit_code, 101) << o.output;
  EXPECT_TRUE(fs::exists(data() / "kolvanet.db"));  // start-up itself went through
}

// One test, so that only one X server of this binary runs at a time.
TEST_F(Program, WindowShowsThePageAndEndsWithZeroWhenClosed) {
  const fs::path shot = dir_ / "shot.png";
  // Exactly the least free space that starts.
  Outcome o = start("KOLVANET_TEST_FREE_SPACE=52428800 KOLVANET_TEST_SNAPSHOT='" + shot.string() + "'", true);
  ASSERT_EQ(o.exit_code, 0) << o.output;
  EXPECT_NE(o.output.find("kolvanet-test: page-text " + data().string() + "\n"), std::string::npos) << o.output;
  const std::string png = test::read_file(shot);
  ASSERT_GT(png.size(), 24u) << o.output;
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 1400u);
  EXPECT_EQ(be32(20), 900u);
  for (const char* folder : {"thumbnails", "cloud_tokens", "models"}) EXPECT_TRUE(fs::is_directory(data() / folder));

  // A catalogue that is not a database is moved aside, and start-up goes on with a new one.
  fs::remove(shot);
  test::write_file(data() / "kolvanet.db", std::string(4096, 'x'));
  test::write_file(data() / "search_index" / "segment", "old");  // a leftover index folder is removed
  o = start("KOLVANET_TEST_SNAPSHOT='" + shot.string() + "'", true);
  ASSERT_EQ(o.exit_code, 0) << o.output;
  EXPECT_NE(o.output.find("kolvanet-test: page-text " + data().string() + "\n"), std::string::npos) << o.output;
  int moved = 0;
  for (const auto& e : fs::directory_iterator(data())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("kolvanet.db.corrupt")) {
      ++moved;
      if (name.find("-wal") == std::string::npos && name.find("-shm") == std::string::npos) {
        EXPECT_EQ(test::read_file(e.path()), std::string(4096, 'x'));
      }
    }
  }
  EXPECT_GE(moved, 1);
  EXPECT_FALSE(fs::exists(data() / "search_index"));
  EXPECT_EQ(test::read_file(data() / "kolvanet.db").substr(0, 16), std::string("SQLite format 3\0", 16));

  // Events of a command running on the command thread reach the page in the window: the probe
  // starts a long command through the page's channel and answers once three events have arrived.
  // It also shows that the page's own script world has no direct access to the message handler and
  // that navigation away from the app scheme and new windows are refused.
  const std::string probe = R"js((() => {
    if (!window.__seen) {
      const deliver = window.__kolvanetDeliver;
      if (!deliver) return '';
      window.__seen = [];
      window.__kolvanetDeliver = (n, p) => { window.__seen.push(n + '=' + p); deliver(n, p); };
      location.href = 'https://example.com/';  // refused: the view stays on the app scheme
      window.open('https://example.com/other');
      window.postMessage({ kolvanet: 'call', id: 1e9, message: JSON.stringify(
        { cmd: 'test_sleep_with_progress', args: { count: 3, limit: 100 } }) }, '*');
      return '';
    }
    // The message handler lives in the bridge's own script world: page code cannot reach it.
    const handler = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kolvanet);
    if (window.__seen.length < 3) return '';
    return 'handler:' + handler + '|at:' + location.href + '|' + window.__seen.join('|');
  })())js";
  // The frame on a first run: the privacy dialog over the home page, the page header and the source
  // sidebar. The picture is kept in the build folder (test-artifacts/frame.png) for a look.
  const std::string frame_probe = R"js((() => {
    const dialog = document.querySelector('.privacy-dialog .modal-title');
    const header = document.querySelector('.titlebar .titlebar-title');
    const items = [...document.querySelectorAll('.source-sidebar .sidebar-item')].map((e) => e.dataset.item);
    const path = document.querySelector('[data-testid="storage-path"]');
    if (!dialog || !header || !header.textContent || !items.includes('settings') || !path || !path.textContent) return '';
    return 'frame:' + dialog.textContent + '|' + header.textContent + '|' + items.join(',');
  })())js";
  fs::remove(shot);
  setenv("KOLVANET_TEST_PROBE", frame_probe.c_str(), 1);
  o = start("KOLVANET_TEST_SNAPSHOT='" + shot.string() + "'", true);
  unsetenv("KOLVANET_TEST_PROBE");
  ASSERT_EQ(o.exit_code, 0) << o.output;
  EXPECT_NE(o.output.find("kolvanet-test: page-text frame:隐私政策与用户协议|首页|"), std::string::npos) << o.output;
  for (const char* item : {"add-phone", "baidu", "ali", "weiyun", "ai-dedup", "report", "tags-manage", "settings"})
    EXPECT_NE(o.output.find(item), std::string::npos) << item;
  ASSERT_TRUE(fs::exists(shot));
  fs::create_directories(fs::path(KOLVANET_BINARY_DIR) / "test-artifacts");
  fs::copy_file(shot, fs::path(KOLVANET_BINARY_DIR) / "test-artifacts" / "frame.png", fs::copy_options::overwrite_existing);

  fs::remove(shot);
  setenv("KOLVANET_TEST_PROBE", probe.c_str(), 1);
  o = start("KOLVANET_TEST_SNAPSHOT='" + shot.string() + "'", true);
  unsetenv("KOLVANET_TEST_PROBE");
  ASSERT_EQ(o.exit_code, 0) << o.output;
  EXPECT_NE(o.output.find("kolvanet-test: page-text handler:undefined|at:kolvanet://app/|test:progress={\"step\":1,\"steps\":3}|"
                          "test:progress={\"step\":2,\"steps\":3}|test:progress={\"step\":3,\"steps\":3}\n"),
            std::string::npos)
      << o.output;
}

}  // namespace
}  // namespace kolvanet
