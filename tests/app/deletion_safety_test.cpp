// Deleting every proposed copy never loses a content: the real program (kolvanet-dev sessions) scans
// a folder tree, runs the duplicate analysis and deletes for good what each tab proposes, after one of
// the ways a file can be reached twice or change behind the analysis. sha256sum judges: every content
// on disk before the deletion is still on disk after it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include "media_fixtures.h"
#include "test_util.h"

extern char** environ;

namespace kolvanet {
namespace {

using test::quoted;

// One kolvanet-dev session, driven a line at a time.
class Session {
 public:
  Session(const std::filesystem::path& data, const std::filesystem::path& map, const std::filesystem::path& home) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<std::string> env = {"KOLVANET_DRIVE_MAP=" + map.string(), "XDG_DATA_HOME=" + home.string()};
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("KOLVANET_DRIVE_MAP=", 0) != 0 && std::string_view(*e).rfind("XDG_DATA_HOME=", 0) != 0)
        env.push_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = KOLVANET_DEV_PROGRAM, dd = "--data-dir", d = data.string(), s = "session";
    char* argv[] = {prog.data(), dd.data(), d.data(), s.data(), nullptr};
    if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = ::fdopen(in[1], "w");
    out_ = ::fdopen(out[0], "r");
  }
  ~Session() {
    std::fclose(in_);
    char buf[4096];
    while (std::fread(buf, 1, sizeof buf, out_) > 0) {
    }
    std::fclose(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  void send(const std::string& line) {
    std::fprintf(in_, "%s\n", line.c_str());
    std::fflush(in_);
  }
  std::string reply() {
    std::string line;
    for (int ch; (ch = std::fgetc(out_)) != EOF && ch != '\n';) line += char(ch);
    return line;
  }
  std::string call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    send(name + " " + args.dump());
    return reply();
  }
  // Lets the background work the last command started end.
  void settle() {
    send("wait 120");
    call("get_storage_path");
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

const char* const kLayers[] = {"sha256", "phash", "video", "document", "filename", "semantic"};

std::string random_bytes(unsigned seed, size_t size = 20000) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = char(gen() & 0xFF);
  return s;
}

// The sha256sum of every regular file below `root` (links not followed).
std::set<std::string> contents(const std::filesystem::path& root) {
  std::istringstream lines(test::output_of("find " + quoted(root) + " -type f -exec sha256sum {} +"));
  std::set<std::string> out;
  for (std::string line; std::getline(lines, line);)
    if (line.size() > 64) out.insert(line.substr(0, 64));
  return out;
}

struct Groups {
  std::map<std::string, nlohmann::json> by_layer;  // layer → its groups
  // The members each tab proposes to delete: every member but the one proposed to keep.
  std::vector<std::vector<int64_t>> proposed() const {
    std::vector<std::vector<int64_t>> out;
    for (const auto& [layer, groups] : by_layer) {
      std::vector<int64_t> ids;
      for (const auto& g : groups)
        for (const auto& f : g["files"])
          if (!f["is_best"].get<bool>()) ids.push_back(f["file_id"].get<int64_t>());
      if (!ids.empty()) out.push_back(ids);
    }
    return out;
  }
  std::vector<std::string> paths(bool best) const {
    std::vector<std::string> out;
    for (const auto& g : by_layer.at("sha256"))
      for (const auto& f : g["files"])
        if (f["is_best"].get<bool>() == best) out.push_back(f["file_path"]);
    return out;
  }
};

Groups scan_and_analyse(Session& s, const std::vector<std::string>& drives) {
  for (const auto& d : drives) {
    s.call("scan_source", {{"sourceType", "local"}, {"sourceName", d + "盘"}});
    s.settle();
  }
  s.call("run_all_dedup");
  s.settle();
  Groups g;
  for (const char* layer : kLayers) {
    auto page = nlohmann::json::parse(s.call("get_dedup_groups", {{"layer", layer}, {"offset", 0}, {"limit", 1000}}),
                                      nullptr, false);
    g.by_layer[layer] = page.is_object() ? page["groups"] : nlohmann::json::array();
    if (std::getenv("DELETION_SAFETY_TRACE")) std::fprintf(stderr, "%s: %s\n", layer, g.by_layer[layer].dump().c_str());
  }
  return g;
}

void delete_for_good(Session& s, const std::vector<int64_t>& ids) {
  s.call("delete_duplicates", {{"fileIds", ids}, {"deleteMode", "permanent"}});
}

// Rewrites a file in place with other bytes of the same size.
void edit_in_place(const std::filesystem::path& p) {
  std::string data = test::read_file(p);
  for (auto& c : data) c = char(~c);
  std::FILE* f = std::fopen(p.c_str(), "r+b");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

struct World {
  test::TempDir dir;
  std::filesystem::path tree = dir / "tree";
  std::filesystem::path data = dir / "data";
  std::filesystem::path map = dir / "map.json";
  std::filesystem::path home = dir / "home";
  std::vector<std::string> drives = {"C"};
  World() {
    std::filesystem::create_directories(tree);
    test::write_drive_map(map, {{"C", tree, "Fixed"}});
  }
  Session session() { return Session(data, map, home); }
};

struct Case {
  const char* name;
  // Lays out the files (and the drives); answers false to skip the case.
  std::function<bool(World&)> setup;
  // Runs the analysis and the deletions; the contents on disk just before the first deletion go
  // into `before`.
  std::function<void(World&, std::set<std::string>& before)> run;
};

// The common run: one session analyses, `between` acts on the files, every tab deletes its proposals.
std::function<void(World&, std::set<std::string>&)> analyse_then(std::function<void(World&, const Groups&)> between) {
  return [between](World& w, std::set<std::string>& before) {
    Session s = w.session();
    const Groups g = scan_and_analyse(s, w.drives);
    if (between) between(w, g);
    before = contents(w.tree);
    for (const auto& ids : g.proposed()) delete_for_good(s, ids);
  };
}

bool two_copies(World& w) {
  const std::string a = random_bytes(1);
  test::write_file(w.tree / "docs/report.bin", a);
  test::write_file(w.tree / "backup/report.bin", a);
  return true;
}

// One file of its own content, reached by a second name that `link` makes.
std::function<bool(World&)> second_name(unsigned seed,
                                        void (*link)(const std::filesystem::path&, const std::filesystem::path&)) {
  return [seed, link](World& w) {
    test::write_file(w.tree / "docs/only.bin", random_bytes(seed));
    std::filesystem::create_directories(w.tree / "other");
    link(w.tree / "docs/only.bin", w.tree / "other/only.bin");
    return true;
  };
}

TEST(DeletionSafety, EveryContentStaysOnDisk) {
  const Case cases[] = {
      {"symlink to a file of the same drive",
       second_name(2, [](const std::filesystem::path& file, const std::filesystem::path& name) {
         std::filesystem::create_symlink(file, name);
       }),
       analyse_then(nullptr)},
      {"hard link",
       second_name(3, [](const std::filesystem::path& file, const std::filesystem::path& name) {
         std::filesystem::create_hard_link(file, name);
       }),
       analyse_then(nullptr)},
      {"overlapping drive roots",
       [](World& w) {
         test::write_file(w.tree / "sub/only.bin", random_bytes(4));
         test::write_file(w.tree / "sub/pair.bin", random_bytes(5));
         test::write_file(w.tree / "elsewhere/pair.bin", random_bytes(5));
         test::write_drive_map(w.map, {{"C", w.tree, "Fixed"}, {"D", w.tree / "sub", "Fixed"}});
         w.drives = {"C", "D"};
         return true;
       },
       analyse_then(nullptr)},
      {"bind mount of a folder",
       [](World& w) {
         test::write_file(w.tree / "real/only.bin", random_bytes(6));
         std::filesystem::create_directories(w.tree / "bound");
         return test::run("mount --bind " + quoted(w.tree / "real") + " " + quoted(w.tree / "bound"));
       },
       [](World& w, std::set<std::string>& before) {
         analyse_then(nullptr)(w, before);
         test::run("umount " + quoted(w.tree / "bound"));
       }},
      {"kept copy edited after the analysis", two_copies,
       analyse_then([](World&, const Groups& g) {
         for (const auto& p : g.paths(true)) edit_in_place(p);
       })},
      {"target edited at equal size after the analysis", two_copies,
       analyse_then([](World&, const Groups& g) {
         for (const auto& p : g.paths(false)) edit_in_place(p);
       })},
      {"same-size replacement with its time kept, analysed again", two_copies,
       [](World& w, std::set<std::string>& before) {
         {
           Session s = w.session();
           scan_and_analyse(s, w.drives);
         }
         const auto p = w.tree / "backup/report.bin";
         test::run("cp -p " + quoted(p) + " " + quoted(w.dir / "times"));
         edit_in_place(p);
         test::run("touch -r " + quoted(w.dir / "times") + " " + quoted(p));
         analyse_then(nullptr)(w, before);
       }},
      {"two tabs choose different copies to keep",
       [](World& w) {
         if (!test::have_tool("convert")) return false;
         std::filesystem::create_directories(w.tree / "a");
         std::filesystem::create_directories(w.tree / "IMG");
         if (!test::run("convert -size 640x480 -seed 7 plasma:fractal " + quoted(w.tree / "a/photo.jpg"))) return false;
         std::filesystem::copy_file(w.tree / "a/photo.jpg", w.tree / "IMG/IMG_0001.jpg");
         test::run("convert " + quoted(w.tree / "a/photo.jpg") + " -resize 50% " + quoted(w.tree / "a/small.jpg"));
         return true;
       },
       analyse_then(nullptr)},
      {"two processes delete complementary halves at once, then ids resent from a new process",
       [](World& w) {
         for (unsigned i = 0; i < 20; ++i) {
           const std::string c = random_bytes(100 + i);
           test::write_file(w.tree / "one" / (std::to_string(i) + ".bin"), c);
           test::write_file(w.tree / "two" / (std::to_string(i) + ".bin"), c);
         }
         return true;
       },
       [](World& w, std::set<std::string>& before) {
         Groups g;
         {
           Session s = w.session();
           g = scan_and_analyse(s, w.drives);
         }
         std::vector<int64_t> first, second, all;
         for (const auto& grp : g.by_layer["sha256"]) {
           first.push_back(grp["files"][0]["file_id"]);
           second.push_back(grp["files"][1]["file_id"]);
         }
         all = first;
         all.insert(all.end(), second.begin(), second.end());
         before = contents(w.tree);
         ASSERT_EQ(first.size(), 20u);
         Session a = w.session(), b = w.session();
         a.send("delete_duplicates " + nlohmann::json{{"fileIds", first}, {"deleteMode", "permanent"}}.dump());
         b.send("delete_duplicates " + nlohmann::json{{"fileIds", second}, {"deleteMode", "permanent"}}.dump());
         a.reply();
         b.reply();
         Session c = w.session();
         delete_for_good(c, all);
         // The deletions did happen: one file of each pair is left.
         size_t files = 0;
         for (const auto& e : std::filesystem::recursive_directory_iterator(w.tree)) files += e.is_regular_file();
         EXPECT_EQ(files, 20u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    if (!c.setup(w)) {
      std::printf("[  SKIPPED ] %s: not possible here\n", c.name);
      continue;
    }
    std::set<std::string> before;
    c.run(w, before);
    ASSERT_FALSE(before.empty());
    const auto after = contents(w.tree);
    for (const auto& digest : before) EXPECT_TRUE(after.count(digest)) << "lost content " << digest;
  }
}

}  // namespace
}  // namespace kolvanet
