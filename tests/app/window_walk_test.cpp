// The real window (WebKitGTK under a private X server) walked as a new user walks it: the agreement,
// the consent to scan both drives, the scan, then every page from the sidebar and the home page. The
// page is driven by a probe script the test build runs every 200 ms; each page is photographed when
// its content has arrived, into build/test-artifacts/window-*.png, for people to look at.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "media_fixtures.h"
#include "test_util.h"

namespace kolvanet {
namespace {

namespace fs = std::filesystem;

// Each step: the snapshot's name (empty: no snapshot), when the page is ready for it, and what the
// user does next. The answer "walked:…" ends the walk.
constexpr const char* kWalk = R"js((() => {
  const w = window.__walk || (window.__walk = { i: 0, names: [] });
  const $ = (s) => document.querySelector(s);
  const $$ = (s) => [...document.querySelectorAll(s)];
  const text = (s) => ($(s) ? $(s).textContent : '');
  const button = (label) => $$('button').find((b) => b.textContent.trim() === label);
  const go = (path) => { history.pushState(null, '', path); dispatchEvent(new PopStateEvent('popstate')); };
  const side = (item) => $(`.source-sidebar [data-item="${item}"]`).click();
  const sideNamed = (name) => $$('.source-sidebar .sidebar-item').find((e) => e.textContent.includes(name)).click();
  const pictures = (s, n) => $$(s).length === n && $$(s).every((i) => i.complete && i.naturalWidth > 0 && i.src.startsWith('data:image/'));
  const choose = (sel, value) => {
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(sel, value);
    sel.dispatchEvent(new Event('change', { bubbles: true }));
  };
  // A command sent as the page's bridge sends it (its answer is not waited for).
  const send = (cmd, args) => window.postMessage({ kolvanet: 'call', id: 'walk-' + cmd, message: JSON.stringify({ cmd, args }) }, '*');
  const cloud = (id) => $(`.cloud-page[data-provider="${id}"]`) && !$(`.cloud-page[data-provider="${id}"]`).textContent.includes('加载中...');
  const steps = [
    ['window-01-privacy', () => $('.privacy-dialog .modal-title'), () => button('同意并继续').click()],
    ['window-02-consent', () => $$('.consent-dialog .consent-drive').length === 2, () => button('同意并开始扫描').click()],
    ['window-03-scan-done', () => $('.scan-tasks-dialog .scan-task-done'), () => {}],
    ['window-04-home', () => !$('.scan-tasks-dialog') && text('.home-status-text').includes('已索引 8 个文件') &&
      $('.home-memories .memory-card') && pictures('.home-memories img', $$('.home-memories img').length),
      () => $('.wall-tile[data-type="image"]').click()],
    ['window-05-timeline', () => pictures('.timeline-page img.timeline-tile-img', 5), () => $('.timeline-page .timeline-tile-path').click()],
    ['window-06-preview', () => $('.photo-preview .info-row') && pictures('.photo-preview img.preview-image', 1), () => button('🔍 找相似的').click()],
    // No models and no maker's service: the notice says what is missing, with no endless bar.
    ['window-06b-ai-missing', () => $('.ai-missing .ai-models-folder'), () => { button('知道了').click(); go('/search?q=beach'); }],
    ['window-07-search', () => $$('.search-row').length === 2 && text('.titlebar-right') === '找到 2 个结果', () => go('/')],
    ['', () => $('.home-memories .memory-card'), () => $('.home-memories .memory-card').click()],
    ['window-08-memory', () => $('.memory-view .memory-slide[data-full="1"]'), () => sideNamed('D盘')],
    ['window-09-source', () => $$('.source-page .photo-card').length >= 3, () => side('tags-manage')],
    ['window-10-tags', () => $('.tags-page'), () => side('ai-dedup')],
    // The duplicate page: ready to analyse on the first visit, its progress, and a deleted copy.
    // The command thread is held (a test-build command) so that the analysis is seen before its
    // first event; releasing it lets the analysis run.
    ['window-11a-dedup-first', () => $('.dedup-page .dedup-start-button'),
      () => { send('test_hold_with_progress', { count: 1 }); $('.dedup-page .dedup-start-button').click(); }],
    ['window-11b-dedup-analysing', () => $('.dedup-page .dedup-progress'), () => send('test_release', {})],
    ['', () => !$('.dedup-page .dedup-progress') && $$('.dedup-page .dedup-tile').length === 2,
      () => choose($('.dedup-page .dedup-smart select'), 'copies')],
    ['', () => $('.dedup-page .dedup-selection'), () => button('删除选中项').click()],
    ['', () => $('.dedup-confirm') && button('确认删除'), () => button('确认删除').click()],
    ['window-11c-dedup-deleted', () => $('.dedup-page .dedup-toast'), () => {}],
    ['', () => $('.dedup-page .dedup-scope-toggle'), () => $('.dedup-page .dedup-scope-toggle').click()],
    ['window-11-dedup', () => $$('.dedup-page .dedup-chip').length >= 2, () => side('report')],
    ['window-12-report', () => $('.report-page .report-heading'), () => side('settings')],
    ['window-13-settings', () => text('[data-row="stats"]').includes('7 文件'), () => side('baidu')],
    ['window-14-baidu', () => cloud('baidu'), () => side('ali')],
    ['window-15-ali', () => cloud('ali'), () => side('weiyun')],
    ['window-16-weiyun', () => cloud('weiyun'), () => {}],
  ];
  if (w.shot) { w.shot = false; steps[w.i][2](); w.i++; return ''; }
  if (w.i === steps.length) return 'walked:' + w.names.join(',');
  const [name, ready, act] = steps[w.i];
  if (!ready()) return '';
  if (!name) { act(); w.i++; return ''; }
  w.shot = true;
  w.names.push(name);
  return 'shot:' + name;
})())js";

// The fixture and the script are tied by numbers: five pictures and two notes on D plus one file
// on C make the 8 indexed files the home step waits for, and deleting one lake copy leaves the 7
// the settings step waits for. The timeline step wants exactly five pictures. A file added here
// without changing those numbers leaves a step never ready, and the walk then stops there until
// the time limit.
TEST(WindowWalk, FirstRunScanAndEveryPageInTheRealWindow) {
  test::TempDir dir;
  // The program's own folder stays out of the catalogue: the drives lie beside it.
  const fs::path app = dir / "app";
  fs::create_directories(app);
  test::place_program(KOLVANET_PROGRAM, app / "kolvanet");
  // Drive D: three pictures (one taken on this day three years ago, a memory) and two notes; C: one file.
  const fs::path d = dir / "D";
  fs::create_directories(d / "photos");
  // The memory date is worked out at run time so the home page has a memory card on whatever day
  // the test runs. tm_year counts from 1900 and tm_mon from 0, so 5 March 2024 (124, 2, 5) gives
  // "2021:03:05 12:00:00", with the colons EXIF uses in its dates.
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);
  char memory_day[64];
  std::snprintf(memory_day, sizeof memory_day, "%04d:%02d:%02d 12:00:00", today.tm_year + 1900 - 3, today.tm_mon + 1,
                today.tm_mday);
  ASSERT_TRUE(test::run("convert -size 320x240 gradient:skyblue-navy " + test::quoted(d / "photos" / "beach.jpg")));
  ASSERT_TRUE(test::run("convert -size 240x320 gradient:orange-purple " + test::quoted(d / "photos" / "party.jpg")));
  // The name carries a non-ASCII letter, a space and a percent sign, so the path has to survive
  // shell quoting here and every later step that loads the picture. The fixed seed makes the
  // plasma repeatable.
  ASSERT_TRUE(test::run("convert -seed 3 -size 320x240 plasma:fractal " + test::quoted(d / "photos" / "山 100%.png")));
  // Without -overwrite_original exiftool would leave a beach.jpg_original beside the picture, one
  // more file on the drive than the walk counts on.
  ASSERT_TRUE(test::run("exiftool -q -overwrite_original -Model='Vessimo Cam' '-DateTimeOriginal=2021:07:15 10:20:30' " +
                        test::quoted(d / "photos" / "beach.jpg")));
  ASSERT_TRUE(test::run(std::string("exiftool -q -overwrite_original '-DateTimeOriginal=") + memory_day + "' " +
                        test::quoted(d / "photos" / "party.jpg")));
  // A photo with a copy in a backup folder (both above the 10 KB the duplicate finder looks at).
  ASSERT_TRUE(test::run("convert -seed 5 -size 320x240 plasma:fractal -quality 95 " + test::quoted(d / "photos" / "lake.jpg")));
  // copy_file does not create missing folders, so the backup folder has to exist first.
  fs::create_directories(d / "backup");
  fs::copy_file(d / "photos" / "lake.jpg", d / "backup" / "lake.jpg");
  // The copy has the size of its original, so this one check covers both. It stops the test here
  // if the encoder ever makes the picture too small, instead of letting the walk wait for two
  // duplicate tiles that never come.
  ASSERT_GT(fs::file_size(d / "backup" / "lake.jpg"), 10240u);
  // Together with beach.jpg this name gives the two results the search step expects for "beach";
  // list.txt must stay clear of that word.
  test::write_file(d / "notes" / "beach notes.txt", "shells and sand\n");
  test::write_file(d / "notes" / "list.txt", "milk\n");
  test::write_file(dir / "C" / "system.txt", "c\n");
  test::write_drive_map(dir / "drives.json", {{"C", dir / "C", "Fixed"}, {"D", d, "Fixed"}});

  const fs::path shots = dir / "shots";
  fs::create_directories(shots);
  // The script travels in the environment, which the child started by popen inherits, so its
  // quotes and line breaks never pass through the shell command.
  setenv("KOLVANET_TEST_PROBE", kWalk, 1);
  // A data folder of its own makes this a first run. The limit of 300 seconds turns a stuck walk
  // into a non-zero exit. The display number starts between 1000 and 1899 (process 12345 gives
  // 1645) to keep parallel runs apart, and -a moves on if that number is taken. The screen is
  // larger than the 1400×900 page. Error output is merged in, so failures show both streams.
  const std::string cmd = "cd " + test::quoted(app) + " && env KOLVANET_DRIVE_MAP=" +
                          test::quoted(dir / "drives.json") + " XDG_DATA_HOME=" + test::quoted(dir / "share") +
                          " KOLVANET_TEST_SNAPSHOT=" + test::quoted(shots / "end.png") +
                          " timeout 300 xvfb-run -a -n " + std::to_string(1000 + ::getpid() % 900) +
                          " -s '-screen 0 1600x1000x24' ./kolvanet 2>&1";
  std::string output;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  // The output was read to its end first: a child blocked on a full pipe would never exit, and
  // pclose waits for the exit.
  const int status = ::pclose(p);
  // Cleared before the assertion below, which returns from the test on failure; otherwise programs
  // started by later tests in this process would inherit the script.
  unsetenv("KOLVANET_TEST_PROBE");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

  // Same order as the named steps of kWalk, not sorted order: 11a, 11b and 11c come before 11.
  // Steps with an empty name add nothing here.
  const std::vector<std::string> names = {
      "window-01-privacy",        "window-02-consent",          "window-03-scan-done",      "window-04-home",
      "window-05-timeline",       "window-06-preview",          "window-06b-ai-missing",    "window-07-search",
      "window-08-memory",         "window-09-source",           "window-10-tags",           "window-11a-dedup-first",
      "window-11b-dedup-analysing", "window-11c-dedup-deleted", "window-11-dedup",          "window-12-report",
      "window-13-settings",       "window-14-baidu",            "window-15-ali",            "window-16-weiyun"};
  // Rebuilds the script's last answer, the names joined by commas. The line break required after
  // it below means that an extra snapshot at the end fails as well as a missing one.
  std::string walked = "kolvanet-test: page-text walked:";
  for (size_t i = 0; i < names.size(); ++i) walked += (i ? "," : "") + names[i];
  // A mismatch does not end the test, so the pictures that were taken are still checked and copied
  // out.
  EXPECT_NE(output.find(walked + "\n"), std::string::npos) << output;
  // These copies lie outside the test's temporary folder.
  const fs::path artifacts = fs::path(KOLVANET_BINARY_DIR) / "test-artifacts";
  fs::create_directories(artifacts);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_NE(output.find("kolvanet-test: shot " + name + " written\n"), std::string::npos);
    const fs::path shot = shots / (name + ".png");
    // The picture is the window's page, 1400×900, as the identify tool reads it.
    EXPECT_EQ(test::output_of("identify -format '%m %wx%h' " + test::quoted(shot)), "PNG 1400x900");
    // A missing picture has already failed above; copying it would throw and skip the remaining
    // names. Overwriting is needed because an earlier run may have left a picture of the same
    // name.
    if (fs::exists(shot)) fs::copy_file(shot, artifacts / (name + ".png"), fs::copy_options::overwrite_existing);
  }
}

}  // namespace
}  // namespace kolvanet
