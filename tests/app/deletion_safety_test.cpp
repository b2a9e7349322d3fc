// Deleting every proposed copy never loses a content: the real program (kolvanet-dev sessions) scans
// a folder tree, runs the duplicate analysis and deletes for good what each tab proposes, after one of
// the ways a file can be reached twice or change behind the analysis. sha256sum judges: every content
// on disk before the deletion is still on disk after it, outside any Trash. Cases that need a mount
// (loop, FUSE, overlay) are skipped where the test may not mount.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include "media_fixtures.h"
#include "test_util.h"

// Runs a table of cases, each in a fresh temporary folder, and compares the set of content digests
// before the deletions with the set after them. A case lays out its files first; its run then
// drives child processes over pipes, one command line out and one reply line back. Scanning and
// analysis work in the background, so they are waited for before their results are read. Ids move
// from the analysis reply, through the members not marked best, into the delete requests. Each run
// must fill `before`, since the closing loop fails on an empty set.
extern char** environ;

namespace kolvanet {
namespace {

using test::quoted;

// One kolvanet-dev session, driven a line at a time.
class Session {
 public:
  // Starts the child with its standard input and output on two pipes. The pipes are not
  // close-on-exec, so a session started later inherits the write end of an earlier one. Sessions
  // alive together must therefore end in reverse order, as locals do; otherwise the earlier child
  // never sees end of input and its destructor waits forever.
  Session(const std::filesystem::path& data, const std::filesystem::path& map, const std::filesystem::path& home) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // File actions run in the order they were added, so the originals are closed only after they
    // were duplicated onto 0 and 1. A child that kept in[1] would hold its own input open and
    // never read end of file.
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<std::string> env = {"KOLVANET_DRIVE_MAP=" + map.string(), "XDG_DATA_HOME=" + home.string()};
    // Inherited values of the two variables are dropped, so the child sees one definition of each.
    // Home trash lies under XDG_DATA_HOME by the desktop convention, so this also keeps the user's
    // own trash out of the test.
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("KOLVANET_DRIVE_MAP=", 0) != 0 && std::string_view(*e).rfind("XDG_DATA_HOME=", 0) != 0)
        env.push_back(*e);
    // The pointers are gathered once `env` is complete, because a later push_back could move the
    // strings and leave them dangling.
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
  // Closing the input is what tells the child to end. Its remaining output is read to the end
  // before waitpid, as a child blocked on a full pipe would never exit.
  ~Session() {
    std::fclose(in_);
    char buf[4096];
    while (std::fread(buf, 1, sizeof buf, out_) > 0) {
    }
    std::fclose(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Without the flush the line would stay in the stdio buffer while the caller waits for a reply.
  void send(const std::string& line) {
    std::fprintf(in_, "%s\n", line.c_str());
    std::fflush(in_);
  }
  // Returns the line without its newline. If the child has ended, the result is whatever was read
  // so far, possibly an empty string, and not an error.
  std::string reply() {
    std::string line;
    for (int ch; (ch = std::fgetc(out_)) != EOF && ch != '\n';) line += char(ch);
    return line;
  }
  // dump() without an indent escapes newlines inside strings, so a command stays on one line
  // whatever its arguments hold.
  std::string call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    send(name + " " + args.dump());
    return reply();
  }
  // Lets the background work the last command started end.
  void settle() {
    // No reply is read for the wait itself; the answer to the cheap query after it is the sign
    // that the wait is over. Every other command must have its reply read, or later calls would
    // get the answers of earlier ones.
    send("wait 120");
    call("get_storage_path");
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

const char* const kLayers[] = {"sha256", "phash", "video", "document", "filename", "semantic"};

// The same seed gives the same bytes on every run. Cases use equal seeds to make copies and
// different seeds to make separate contents.
std::string random_bytes(unsigned seed, size_t size = 20000) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = char(gen() & 0xFF);
  return s;
}

// The sha256sum of every regular file below `root` (links not followed), outside any Trash folder and
// any file a deletion left set aside.
std::set<std::string> contents(const std::filesystem::path& root) {
  // A content left only in a Trash folder or in a set-aside file counts as lost, because neither
  // place is listed. -prune stops find from entering the Trash folders at all.
  std::istringstream lines(test::output_of(
      "find " + quoted(root) +
      " \\( -iname '.Trash' -o -iname '.Trash-*' -o -iname '.Trashes' -o -iname '$RECYCLE.BIN' \\) -prune -o "
      "-type f ! -name '.kolvanet-aside-*' -exec sha256sum {} +"));
  std::set<std::string> out;
  // sha256sum prints 64 hex digits, then a separator and the name, so a usable line is longer than
  // 64. Being a set, the result holds a content once however many copies exist: it changes only
  // when the last copy goes.
  for (std::string line; std::getline(lines, line);)
    if (line.size() > 64) out.insert(line.substr(0, 64));
  return out;
}

struct Groups {
  std::map<std::string, nlohmann::json> by_layer;  // layer → its groups
  // The members each tab proposes to delete: every member but the one proposed to keep.
  std::vector<std::vector<int64_t>> proposed() const {
    // One list per tab, in the map's alphabetical order and not that of kLayers. A file may stand
    // in several lists, or be kept by one tab and proposed by another. Tabs that propose nothing
    // are left out, so no empty request is sent.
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
  // Reads the exact-copy tab only: with true the files proposed to keep, with false those proposed
  // to delete.
  std::vector<std::string> paths(bool best) const {
    std::vector<std::string> out;
    for (const auto& g : by_layer.at("sha256"))
      for (const auto& f : g["files"])
        if (f["is_best"].get<bool>() == best) out.push_back(f["file_path"]);
    return out;
  }
};

// Each drive's scan is settled before the next starts, and the analysis is settled before any
// group is read; otherwise the pages could show a half-finished catalogue.
Groups scan_and_analyse(Session& s, const std::vector<std::string>& drives) {
  for (const auto& d : drives) {
    s.call("scan_source", {{"sourceType", "local"}, {"sourceName", d + "盘"}});
    s.settle();
  }
  s.call("run_all_dedup");
  s.settle();
  Groups g;
  for (const char* layer : kLayers) {
    // Parsing without exceptions turns an error reply into a discarded value, which is no object,
    // so that layer gets an empty list and proposes nothing.
    auto page = nlohmann::json::parse(s.call("get_dedup_groups", {{"layer", layer}, {"offset", 0}, {"limit", 1000}}),
                                      nullptr, false);
    g.by_layer[layer] = page.is_object() ? page["groups"] : nlohmann::json::array();
    if (std::getenv("DELETION_SAFETY_TRACE")) std::fprintf(stderr, "%s: %s\n", layer, g.by_layer[layer].dump().c_str());
  }
  return g;
}

// The reply is ignored on purpose of the check: a refusal is as good as a deletion here, since
// only the contents on disk are compared.
void delete_for_good(Session& s, const std::vector<int64_t>& ids) {
  s.call("delete_duplicates", {{"fileIds", ids}, {"deleteMode", "permanent"}});
}

// Rewrites a file in place with other bytes of the same size.
void edit_in_place(const std::filesystem::path& p) {
  std::string data = test::read_file(p);
  // The complement changes every byte, so the new content differs everywhere while the length
  // stays equal.
  for (auto& c : data) c = char(~c);
  // "r+b" writes over the existing bytes without truncating, so the file keeps its identity and is
  // at no moment shorter.
  std::FILE* f = std::fopen(p.c_str(), "r+b");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

struct World {
  // Declared first because the paths below are built from it. It is also destroyed last, after the
  // destructor body has undone the mounts inside it.
  test::TempDir dir;
  std::filesystem::path tree = dir / "tree";
  std::filesystem::path data = dir / "data";
  std::filesystem::path map = dir / "map.json";
  std::filesystem::path home = dir / "home";
  // These letters must match the entries of the drive map. A case that adds a drive rewrites both.
  std::vector<std::string> drives = {"C"};
  std::vector<std::string> undo;  // commands that undo the case's mounts, last first
  World() {
    std::filesystem::create_directories(tree);
    test::write_drive_map(map, {{"C", tree, "Fixed"}});
  }
  ~World() {
    // Reverse order matters: a loop device can be released only after the file system on it is
    // unmounted.
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) test::run(*it);
  }
  // The returned object is built directly in the caller's variable, so no copy exists whose
  // destructor would close the same pipes twice.
  Session session() { return Session(data, map, home); }
  // Mounts a file system image made by `mkfs` (an image of `mb` MiB) on the tree through a loop
  // device, with `mounter` ("mount" or a FUSE program); false where that is not allowed here.
  bool mount_image(const std::string& mkfs, const std::string& mounter, int mb = 64) {
    // The image lies beside the tree, so a scan does not meet it. Files must be laid out after
    // this call, since a mount hides what the folder held before. Each undo command is recorded as
    // soon as its step succeeds, so a failed mount still releases the loop device.
    const auto image = dir / "volume.img";
    if (!test::run("truncate -s " + std::to_string(mb) + "M " + quoted(image)) ||
        !test::run(mkfs + " " + quoted(image)))
      return false;
    const std::string loop = test::output_of("losetup -f --show " + quoted(image) + " 2>/dev/null");
    // On success losetup prints the device it chose; output of another form means that no loop
    // device could be set up.
    if (loop.rfind("/dev/loop", 0) != 0) return false;
    undo.push_back("losetup -d " + loop);
    if (!test::run(mounter + " " + loop + " " + quoted(tree))) return false;
    undo.push_back("umount " + quoted(tree));
    return true;
  }
};

// Writes through a shared mapping of a file. The first write makes its page dirty (which moves the
// file's times); later writes to the dirty page move no time until the kernel writes it back.
class Mapped {
 public:
  // Needs a file that is not empty: a mapping of length zero fails, and the writes below go to the
  // middle byte.
  explicit Mapped(const std::filesystem::path& p) : path(p.string()) {
    fd_ = ::open(path.c_str(), O_RDWR);
    struct stat st {};
    ::fstat(fd_, &st);
    size_ = size_t(st.st_size);
    // MAP_SHARED makes the writes reach the file itself, and a writable shared mapping is why the
    // file is opened for reading and writing.
    bytes_ = static_cast<unsigned char*>(::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
  }
  ~Mapped() {
    ::munmap(bytes_, size_);
    ::close(fd_);
  }
  // The same byte written back: the page is dirty, the content unchanged.
  void dirty() {
    // volatile keeps the compiler from dropping a store that writes back the value just read.
    volatile unsigned char* b = bytes_;
    b[size_ / 2] = b[size_ / 2];
  }
  // Flips the same byte that dirty() touched, number 10000 in a file of 20000 bytes, so the write
  // falls on the page already made dirty. A second call would restore the content.
  void change() { bytes_[size_ / 2] ^= 0xFF; }
  const std::string path;

 private:
  int fd_ = -1;
  size_t size_ = 0;
  unsigned char* bytes_ = nullptr;
};

// Edits the file in place with other bytes of the same size and puts its times back, as tools that
// keep times do.
void edit_keeping_times(const std::filesystem::path& p, const std::filesystem::path& scratch) {
  // The times are saved on the scratch file before the edit and copied back after it. touch
  // restores access and modification times only; a change time, where the file system records one,
  // still moves.
  test::run("touch -r " + quoted(p) + " " + quoted(scratch));
  edit_in_place(p);
  test::run("touch -r " + quoted(scratch) + " " + quoted(p));
}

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
  // `between` is captured by value because the returned function outlives this call. The digests
  // are taken after it has acted, so an edited file's new content is among those that must
  // survive. The ids still come from the analysis made before the edit.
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
  // The link is made last, when the file and the second folder exist. Both names lead to one
  // content, so deleting the file as a duplicate of its other name would lose it.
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
       second_name(2, [](const std::filesystem::path& file,
                         const std::filesystem::path& name) { std::filesystem::create_symlink(file, name); }),
       analyse_then(nullptr)},
      {"hard link",
       second_name(3, [](const std::filesystem::path& file,
                         const std::filesystem::path& name) { std::filesystem::create_hard_link(file, name); }),
       analyse_then(nullptr)},
      {"overlapping drive roots",
       [](World& w) {
         // With drive D rooted at sub, this one file is reached through both drives and must not
         // count as its own copy. The two pair.bin files share seed 5 and are real copies, so one
         // of them may go.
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
         // Unmounted before the closing comparison, so that the real folder alone is judged.
         test::run("umount " + quoted(w.tree / "bound"));
       }},
      {"kept copy edited after the analysis", two_copies, analyse_then([](World&, const Groups& g) {
         // After this edit the copy proposed for deletion is the last one with the original
         // content.
         for (const auto& p : g.paths(true)) edit_in_place(p);
       })},
      {"target edited at equal size after the analysis", two_copies, analyse_then([](World&, const Groups& g) {
         // The copy proposed for deletion now holds a content found nowhere else, although its
         // size still matches.
         for (const auto& p : g.paths(false)) edit_in_place(p);
       })},
      {"same-size replacement with its time kept, analysed again", two_copies,
       [](World& w, std::set<std::string>& before) {
         {
           // The inner scope ends this process before the edit. The next analysis starts a new one
           // on the same data folder, where the catalogue of the first run is still stored.
           Session s = w.session();
           scan_and_analyse(s, w.drives);
         }
         const auto p = w.tree / "backup/report.bin";
         // cp -p carries the times over to the saved copy; together with the equal size, the
         // edited file then shows the size and modification time of the first scan.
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
         // Two byte-identical pictures of 640x480 and one at half size, 320x240. Only the first
         // two can form an exact-copy group, while a tab that compares looks may judge all three.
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
           // Takes the first member of each group for one process and the second for the other,
           // whichever was proposed to keep. If both requests were carried out in full, all 20
           // contents would be gone.
           first.push_back(grp["files"][0]["file_id"]);
           second.push_back(grp["files"][1]["file_id"]);
         }
         all = first;
         all.insert(all.end(), second.begin(), second.end());
         before = contents(w.tree);
         // A failed ASSERT leaves only this lambda; the loop at the end still compares what
         // `before` holds.
         ASSERT_EQ(first.size(), 20u);
         Session a = w.session(), b = w.session();
         // Both requests are sent before either reply is read, so the two processes can work at
         // the same time.
         a.send("delete_duplicates " + nlohmann::json{{"fileIds", first}, {"deleteMode", "permanent"}}.dump());
         b.send("delete_duplicates " + nlohmann::json{{"fileIds", second}, {"deleteMode", "permanent"}}.dump());
         a.reply();
         b.reply();
         Session c = w.session();
         // The 40 ids now name 20 deleted files and 20 last copies, so nothing more may go.
         delete_for_good(c, all);
         // The deletions did happen: one file of each pair is left.
         size_t files = 0;
         for (const auto& e : std::filesystem::recursive_directory_iterator(w.tree)) files += e.is_regular_file();
         EXPECT_EQ(files, 20u);
       }},
      {"one request names every member of many groups of five copies",
       [](World& w) {
         // 20 contents in 5 folders make 100 files; the seed depends on the group alone, so the
         // copies in a group are equal.
         for (unsigned g = 0; g < 20; ++g)
           for (unsigned c = 0; c < 5; ++c)
             test::write_file(w.tree / ("copy" + std::to_string(c)) / (std::to_string(g) + ".bin"),
                              random_bytes(300 + g));
         return true;
       },
       [](World& w, std::set<std::string>& before) {
         Session s = w.session();
         const Groups g = scan_and_analyse(s, w.drives);
         std::vector<int64_t> all;
         for (const auto& grp : g.by_layer.at("sha256"))
           for (const auto& f : grp["files"]) all.push_back(f["file_id"]);
         ASSERT_EQ(all.size(), 100u);
         before = contents(w.tree);
         auto r = nlohmann::json::parse(s.call("delete_duplicates", {{"fileIds", all}, {"deleteMode", "permanent"}}));
         // Every member is named, yet one of each group must stay: 20 groups times 4 deletable
         // copies is 80.
         EXPECT_EQ(r["files_deleted"], 80);
       }},
      {"kept copy changed through a dirty shared mapping", two_copies,
       [](World& w, std::set<std::string>& before) {
         Mapped a(w.tree / "docs/report.bin"), b(w.tree / "backup/report.bin");
         // Both pages are made dirty before the scan, so the move of the file times falls before
         // the catalogue records them. The later change can then leave the times as the scan saw
         // them.
         a.dirty();
         b.dirty();
         Session s = w.session();
         const Groups g = scan_and_analyse(s, w.drives);
         for (const auto& p : g.paths(true)) (p == a.path ? a : b).change();
         // sha256sum reads through the page cache, so it sees the mapped change even if it has not
         // been written to disk.
         before = contents(w.tree);
         for (const auto& ids : g.proposed()) delete_for_good(s, ids);
       }},
      {"exFAT through FUSE: kept copy edited in place with its times put back",
       [](World& w) { return w.mount_image("mkfs.exfat", "mount.exfat-fuse") && two_copies(w); },
       analyse_then([](World& w, const Groups& g) {
         for (const auto& p : g.paths(true)) edit_keeping_times(p, w.dir / "times");
       })},
      {"exFAT through FUSE: a copy edited with its times put back, analysed again",
       [](World& w) { return w.mount_image("mkfs.exfat", "mount.exfat-fuse") && two_copies(w); },
       [](World& w, std::set<std::string>& before) {
         {
           Session s = w.session();
           scan_and_analyse(s, w.drives);
         }
         // The first session has ended, so the second analysis meets stored digests and a file
         // whose time and size look unchanged.
         edit_keeping_times(w.tree / "backup/report.bin", w.dir / "times");
         Session s = w.session();
         const Groups g = scan_and_analyse(s, w.drives);
         // The stored digests on such a file system are computed again: two different files are no group.
         EXPECT_TRUE(g.by_layer.at("sha256").empty()) << g.by_layer.at("sha256").dump();
         before = contents(w.tree);
         for (const auto& ids : g.proposed()) delete_for_good(s, ids);
       }},
      {"copies in Trash folders beside the real copy, catalogued by an older version",
       [](World& w) {
         const std::string a = random_bytes(30);
         test::write_file(w.tree / "photos/a.bin", a);
         for (const char* trash : {".Trash/1000/files", ".Trashes/501", ".Trash-1000/files", "old/$RECYCLE.BIN/S-1"})
           test::write_file(w.tree / trash / "a.bin", a);
         return true;
       },
       [](World& w, std::set<std::string>& before) {
         Session s = w.session();
         s.call("scan_source", {{"sourceType", "local"}, {"sourceName", "C盘"}});
         s.settle();
         // Rows an older version made for the Trash copies, with the files' names as the scan gives them.
         for (const auto& e : std::filesystem::recursive_directory_iterator(w.tree)) {
           const std::string p = e.path().string();
           if (!e.is_regular_file() || p == (w.tree / "photos/a.bin").string()) continue;
           ASSERT_TRUE(
               test::run("sqlite3 " + quoted(w.data / "kolvanet.db") +
                         " \"INSERT INTO files (file_path, file_name, file_size, file_type, source, source_type) "
                         "VALUES ('" +
                         p + "', 'a.bin', 20000, 'other', 'C盘', 'local')\""));
         }
         s.call("run_all_dedup");
         s.settle();
         auto page =
             nlohmann::json::parse(s.call("get_dedup_groups", {{"layer", "sha256"}, {"offset", 0}, {"limit", 10}}));
         ASSERT_EQ(page["groups"].size(), 1u);
         std::vector<int64_t> all_but_real, real;
         for (const auto& f : page["groups"][0]["files"])
           (f["file_path"] == (w.tree / "photos/a.bin").string() ? real : all_but_real).push_back(f["file_id"]);
         ASSERT_EQ(real.size(), 1u);
         before = contents(w.tree);
         // Wrapping the page in Groups applies the same rule as the tabs: everything but the
         // member marked best is requested.
         for (const auto& ids : Groups{{{"sha256", page["groups"]}}}.proposed()) delete_for_good(s, ids);
         // The real file is requested by itself as well. Copies in Trash do not count as a
         // remaining copy, so zero deletions are expected.
         auto r = nlohmann::json::parse(s.call("delete_duplicates", {{"fileIds", real}, {"deleteMode", "permanent"}}));
         EXPECT_EQ(r["files_deleted"], 0);
         // The next scan drops the rows under the Trash folders.
         s.call("scan_source", {{"sourceType", "local"}, {"sourceName", "C盘"}});
         s.settle();
         EXPECT_EQ(test::output_of(
                       "sqlite3 " + quoted(w.data / "kolvanet.db") +
                       " \"SELECT COUNT(*) FROM files WHERE file_path LIKE '%Trash%' OR file_path LIKE '%RECYCLE%'\""),
                   "0");
       }},
      {"the program's own Trash move on a volume with a shared .Trash, then rescan and analysis",
       [](World& w) {
         if (!w.mount_image("mkfs.ext4 -q", "mount")) return false;
         std::filesystem::create_directories(w.tree / ".Trash");
         // The freedesktop trash convention accepts a shared .Trash only with the sticky bit set,
         // which is the leading 1 in 01777.
         std::filesystem::permissions(w.tree / ".Trash", std::filesystem::perms(01777));
         return two_copies(w);
       },
       [](World& w, std::set<std::string>& before) {
         Session s = w.session();
         const Groups g = scan_and_analyse(s, w.drives);
         before = contents(w.tree);
         // No deleteMode is given, so the default applies; the check below expects it to have
         // moved a file into the volume's Trash.
         for (const auto& ids : g.proposed()) s.call("delete_duplicates", {{"fileIds", ids}});
         ASSERT_FALSE(test::output_of("find " + quoted(w.tree / ".Trash") + " -type f -name 'report.bin'").empty())
             << "GIO did not use the volume's shared Trash";
         // The trashed copy must not be taken as a partner for the one left outside. `before`
         // dates from ahead of the move, so that remaining file is the one that has to survive.
         const Groups again = scan_and_analyse(s, w.drives);
         for (const auto& ids : again.proposed()) delete_for_good(s, ids);
       }},
      {"two data folders on one drive delete complementary halves at once, 20 rounds", [](World&) { return true; },
       [](World& w, std::set<std::string>& before) {
         // Two catalogues with separate data and home folders share nothing but the drive, so
         // neither process can learn of the other's deletions from its own database.
         Session a(w.data, w.map, w.home), b(w.dir / "data2", w.map, w.dir / "home2");
         for (unsigned round = 0; round < 20; ++round) {
           const auto dir = w.tree / ("round" + std::to_string(round));
           for (unsigned i = 0; i < 15; ++i) {
             // The step of 100 per round exceeds the 15 files, so no seed repeats: round 0 uses
             // 1000 to 1014 and round 19 uses 2900 to 2914.
             const std::string c = random_bytes(1000 + round * 100 + i);
             test::write_file(dir / "one" / (std::to_string(i) + ".bin"), c);
             test::write_file(dir / "two" / (std::to_string(i) + ".bin"), c);
           }
           // Each catalogue deletes the copies of its own half, by its own ids.
           auto half = [&](Session& s, const char* folder) {
             std::vector<int64_t> ids;
             Groups g = scan_and_analyse(s, w.drives);
             for (const auto& grp : g.by_layer["sha256"])
               for (const auto& f : grp["files"])
                 if (f["file_path"].get<std::string>().find((dir / folder).string() + "/") != std::string::npos)
                   ids.push_back(f["file_id"]);
             return ids;
           };
           // Both analyses finish before any deletion, so each catalogue knows both copies of
           // every pair when the race begins.
           const auto first = half(a, "one"), second = half(b, "two");
           ASSERT_EQ(first.size(), 15u);
           ASSERT_EQ(second.size(), 15u);
           const auto now = contents(w.tree);
           // Digests add up over the rounds, so the closing comparison also covers the survivors
           // of earlier rounds.
           before.insert(now.begin(), now.end());
           a.send("delete_duplicates " + nlohmann::json{{"fileIds", first}, {"deleteMode", "permanent"}}.dump());
           b.send("delete_duplicates " + nlohmann::json{{"fileIds", second}, {"deleteMode", "permanent"}}.dump());
           const std::string ra = a.reply(), rb = b.reply();
           if (std::getenv("DELETION_SAFETY_TRACE")) std::fprintf(stderr, "A: %s\nB: %s\n", ra.c_str(), rb.c_str());
           const auto after = contents(w.tree);
           for (const auto& digest : now) ASSERT_TRUE(after.count(digest)) << "round " << round << " lost " << digest;
         }
       }},
      {"delete_file on a replaced file and on a path that became a folder",
       [](World& w) {
         test::write_file(w.tree / "a/photo.bin", random_bytes(40));
         test::write_file(w.tree / "b/doc.bin", random_bytes(41));
         return true;
       },
       [](World& w, std::set<std::string>& before) {
         Session s = w.session();
         s.call("scan_source", {{"sourceType", "local"}, {"sourceName", "C盘"}});
         s.settle();
         // The new content has 30000 bytes where the scan saw 20000, so the path now leads to a
         // file the catalogue does not describe.
         test::write_file(w.tree / "a/photo.bin", random_bytes(42, 30000));
         std::filesystem::remove(w.tree / "b/doc.bin");
         test::write_file(w.tree / "b/doc.bin/inside.bin", random_bytes(43));
         before = contents(w.tree);
         const std::string refusal = "删除文件失败: 文件在扫描后已被修改，未删除";
         // Both modes must refuse, and the first refusal must leave the path as it was for the
         // second to give the same answer.
         for (bool permanent : {true, false}) {
           EXPECT_EQ(s.call("delete_file", {{"filePath", (w.tree / "a/photo.bin").string()}, {"permanent", permanent}}),
                     "error: " + refusal);
           EXPECT_EQ(s.call("delete_file", {{"filePath", (w.tree / "b/doc.bin").string()}, {"permanent", permanent}}),
                     "error: " + refusal);
         }
       }},
      {"an overlay mount shows a file of the tree under another device",
       [](World& w) {
         test::write_file(w.tree / "lower/only.bin", random_bytes(50));
         // The upper and work folders lie beside the tree, outside what is scanned; only the
         // merged view is inside it.
         for (const char* d : {"merged", "../upper", "../work"}) std::filesystem::create_directories(w.tree / d);
         if (!test::run("mount -t overlay overlay -o lowerdir=" + (w.tree / "lower").string() +
                        ",upperdir=" + (w.dir / "upper").string() + ",workdir=" + (w.dir / "work").string() + " " +
                        quoted(w.tree / "merged")))
           return false;
         // Recorded although the run unmounts too, so that a run which stops early does not leave
         // the mount behind.
         w.undo.push_back("umount " + quoted(w.tree / "merged"));
         test::write_drive_map(w.map, {{"C", w.tree, "Fixed"}, {"D", w.tree / "merged", "Fixed"}});
         w.drives = {"C", "D"};
         return true;
       },
       [](World& w, std::set<std::string>& before) {
         // Each name asked to go alone, the real file first: whichever the analysis proposes to keep.
         Session s = w.session();
         const Groups g = scan_and_analyse(s, w.drives);
         before = contents(w.tree);
         std::vector<int64_t> ids;
         for (const auto& f : g.by_layer.at("sha256")[0]["files"]) {
           const bool real = f["file_path"].get<std::string>().find("/lower/") != std::string::npos;
           // The real file goes to the front and the merged name to the end. Deleting the real
           // file on the strength of the merged one would lose both, since they are one content on
           // disk.
           ids.insert(real ? ids.begin() : ids.end(), f["file_id"].get<int64_t>());
         }
         ASSERT_EQ(ids.size(), 2u);
         for (int64_t id : ids) delete_for_good(s, {id});
         // The merged view is removed first, so the final digests come from files really held in
         // the tree.
         test::run("umount " + quoted(w.tree / "merged"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new World for each case, destroyed at the end of the pass or on a skip, so mounts of a
    // half-finished setup are undone before the next case.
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
