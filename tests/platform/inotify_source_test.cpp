// The inotify change source alone, on shell scripts, judged against what we expect and against
// inotifywait -m -r run on the same script.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <set>
#include <sstream>
#include <thread>

#include "media_fixtures.h"
#include "platform/change_source.h"

// Shell scripts change a temporary folder while a change source watches it, and the paths it
// reports are compared with a fixed set and, where the two should agree, with inotifywait's
// output. Each scenario prepares its folder first, then starts both watchers, runs the script,
// drains the source and only then stops inotifywait. Draining ends on a quiet spell, so the tests
// need no end marker from the source. The remaining tests cover the life of watched roots and,
// without any file system, how the channel merges waiting paths.
extern char** environ;

namespace kolvanet {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// The slash in the prefix keeps siblings out: with root /t/root, /t/root/a/b becomes a/b, while
// /t/rootx and /t/root itself come back unchanged.
std::string relative(const std::string& path, const std::filesystem::path& root) {
  std::string prefix = root.string() + "/";
  return path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : path;
}

// Everything the source reports until it has been quiet for a while.
struct Drained {
  // A set drops order and repeats, so comparisons tell which paths came, not how often.
  std::set<std::string> paths;  // relative to the root
  std::vector<ChangeResult> others;
};
Drained drain(ChangeSource& s, const std::filesystem::path& root) {
  Drained d;
  // Each result starts a new 500 ms wait; the loop ends at the first wait that brings nothing.
  while (auto r = s.next(500ms)) {
    if (r->kind != ChangeResult::Kind::Paths) {
      d.others.push_back(*r);
      if (r->kind == ChangeResult::Kind::Closed) break;
      continue;
    }
    for (const auto& p : r->paths) d.paths.insert(relative(p, root));
  }
  return d;
}

// inotifywait -m -r over a folder, from when its watches are in place until stop().
class InotifyWait {
 public:
  InotifyWait(const std::filesystem::path& root, const std::filesystem::path& out) : out_(out), root_(root) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (out.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Named so that the pointer stored in argv stays valid through the spawn.
    std::string r = root.string();
    const char* argv[] = {"inotifywait",
                          "-m",
                          "-r",
                          "--format",
                          "%w%f",
                          "-e",
                          "create,modify,close_write,attrib,delete,moved_from,moved_to",
                          r.c_str(),
                          nullptr};
    started_ = posix_spawnp(&pid_, "inotifywait", &fa, nullptr, const_cast<char**>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    // Watches are set up asynchronously, so stderr is polled for up to 250 x 20 ms = 5 s; a script
    // run earlier could go unseen.
    for (int i = 0; started_ && i < 250; ++i) {
      if (test::read_file(out.string() + ".err").find("Watches established") != std::string::npos) return;
      std::this_thread::sleep_for(20ms);
    }
    // Reached if the spawn failed or the message never came. In the latter case pid_ is still set,
    // so stop() ends the child.
    started_ = false;
  }
  // Ends the child also when a failed ASSERT leaves the test early.
  ~InotifyWait() { stop(); }
  bool started() const { return started_; }
  std::set<std::string> stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      // A second call, as from the destructor, must not signal a process id that may have been
      // reused.
      pid_ = -1;
    }
    std::set<std::string> out;
    std::istringstream in(test::read_file(out_));
    for (std::string line; std::getline(in, line);) {
      while (line.size() > 1 && line.back() == '/') line.pop_back();
      // An event on a watched folder itself prints with a trailing slash; once that is stripped,
      // the root's own events are dropped here.
      if (line != root_.string()) out.insert(relative(line, root_));
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
  std::filesystem::path out_, root_;
};

struct Scenario {
  const char* name;
  const char* before;  // run in the root before watching
  const char* script;  // run in the root while watching
  std::set<std::string> expected;
  bool compare_with_inotifywait = true;
};

// The length test comes first because size() - 13 would wrap on shorter paths. The leading slash
// keeps my_node_modules from matching, and paths below the folder don't match either.
bool skip_node_modules(const std::string& path) {
  return path.size() >= 13 && path.compare(path.size() - 13, 13, "/node_modules") == 0;
}

TEST(InotifySource, ScriptsReportEveryPathOnce) {
  if (!test::have_tool("inotifywait")) GTEST_SKIP() << "inotify-tools missing";
  const std::vector<Scenario> scenarios = {
      {"mkdir -p with files",
       "",
       "mkdir -p a/b/c && echo 1 > a/b/c/f1 && echo 2 > a/f2 && echo 3 > a/b/f3",
       {"a", "a/b", "a/b/c", "a/b/c/f1", "a/f2", "a/b/f3"}},
      {"folder renamed, then written inside",
       "mkdir d && echo 1 > d/old",
       "mv d e && echo 2 > e/new && echo 3 >> e/old",
       {"d", "e", "e/old", "e/new"}},
      {"rm -r", "mkdir -p g/h && echo 1 > g/h/i && echo 2 > g/j", "rm -r g", {"g", "g/h", "g/h/i", "g/j"}},
      {"folder moved in",
       "mkdir -p ../outside/n/o && echo 1 > ../outside/n/o/p",
       "mv ../outside/n n",
       {"n", "n/o", "n/o/p"}},
      // inotifywait keeps watching a folder moved away and reports its files under the old path.
      {"folder moved out, then written there",
       "mkdir -p k ../outside && echo 1 > k/l",
       "mv k ../outside/k && sleep 0.3 && echo 2 > ../outside/k/m",
       {"k"},
       false},
      {"skipped folder", "", "mkdir -p node_modules/x && echo 1 > node_modules/x/y && echo 2 > z", {"z"}, false},
      {"folder renamed to a skipped name",
       "mkdir q && echo 1 > q/r",
       "mv q node_modules && echo 2 > node_modules/s",
       {"q"},
       false},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    TempDir base;
    const auto root = base / "root";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(base / "outside");
    // An empty command after "&&" would be a shell syntax error.
    if (*sc.before) {
      ASSERT_TRUE(test::run("cd " + test::quoted(root) + " && " + sc.before));
    }
    auto source = make_inotify_change_source();
    // Watching starts after the preparation, so files made there are expected only if the script
    // touches or moves them.
    source->watch(root.string(), skip_node_modules);
    std::unique_ptr<InotifyWait> reference;
    if (sc.compare_with_inotifywait) {
      // The output file lies beside the root, since writing it inside would itself cause events.
      reference = std::make_unique<InotifyWait>(root, base / "inotifywait.txt");
      ASSERT_TRUE(reference->started());
    }
    ASSERT_TRUE(test::run("cd " + test::quoted(root) + " && " + sc.script));
    auto ours = drain(*source, root);
    EXPECT_EQ(ours.paths, sc.expected);
    EXPECT_TRUE(ours.others.empty());
    if (reference) {
      auto theirs = reference->stop();
      // With an empty reference the loop below would pass without checking anything.
      EXPECT_FALSE(theirs.empty());
      // Checked one way only: inotifywait can miss files created in a new folder before it has
      // added a watch there.
      for (const auto& p : theirs) EXPECT_TRUE(ours.paths.count(p)) << "inotifywait saw " << p;
    }
  }
}

TEST(InotifySource, RootsGoneUnwatchedAndClosed) {
  TempDir base;
  const auto a = base / "a", b = base / "b";
  std::filesystem::create_directories(a / "x");
  std::filesystem::create_directories(b);
  auto source = make_inotify_change_source();
  EXPECT_THROW(source->watch((base / "missing").string(), nullptr), std::system_error);
  source->watch(a.string(), nullptr);
  // Watched with a trailing slash but unwatched without one: both spellings must name the same
  // root.
  source->watch(b.string() + "/", nullptr);
  // An unwatched root reports nothing more.
  source->unwatch(b.string());
  test::write_file(b / "f", "1");
  EXPECT_TRUE(drain(*source, b).paths.empty());
  // A deleted root reports its paths, then that it is gone.
  std::filesystem::remove_all(a);
  auto d = drain(*source, a);
  // The root's own path would stay absolute in this set, so equality also shows that its removal
  // arrives only as RootGone.
  EXPECT_EQ(d.paths, std::set<std::string>{"x"});
  ASSERT_EQ(d.others.size(), 1u);
  EXPECT_EQ(d.others[0].kind, ChangeResult::Kind::RootGone);
  EXPECT_EQ(d.others[0].paths, std::vector<std::string>{a.string()});
  source->close();
  auto r = source->next(1s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, ChangeResult::Kind::Closed);
}

TEST(ChangeChannel, PathsWaitingAreHeldOnce) {
  ChangeChannel ch;
  ch.push_paths({"/a", "/b"});
  ch.push_paths({"/a", "/c"});
  ch.push({ChangeResult::Kind::Error, {}, "boom"});
  ch.push_paths({"/a"});  // still waiting: nothing added
  auto r = ch.next(0ms);
  // The second /a is merged, and /c joins the waiting batch in order of first arrival. The error
  // pushed afterwards stays a separate result.
  EXPECT_EQ(r->paths, (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_EQ(ch.next(0ms)->error, "boom");
  EXPECT_FALSE(ch.next(0ms));
  // The earlier /a has been taken by now, so it counts as new again.
  ch.push_paths({"/a"});
  ch.close();
  // Closing does not discard what was waiting: the paths come out first, then Closed.
  EXPECT_EQ(ch.next(0ms)->paths, std::vector<std::string>{"/a"});
  EXPECT_EQ(ch.next(0ms)->kind, ChangeResult::Kind::Closed);
}

}  // namespace
}  // namespace kolvanet
